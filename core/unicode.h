#pragma once

namespace kestrova_core::unicode {

// Unicode "Alphabetic" property or a number category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Whether a character is upper case (Unicode "Uppercase" property).
bool is_uppercase(char32_t c);

}  // namespace kestrova_core::unicode
