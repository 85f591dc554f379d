/*
 * Forwards both calls to the platform text library and keeps no state of its own.
 */
#include "core/text.h"

#include "platform/text/text.h"

namespace kestrova_core::text {

bool is_whitespace(char32_t c) {
    return kestrova_platform::text::is_unicode_whitespace(c);
}

std::string_view trim(std::string_view s) {
    return kestrova_platform::text::trim_unicode(s);
}

}  // namespace kestrova_core::text
