#include "languages/display_extract.h"

#include "platform/text/text.h"

namespace kestrova_languages::display {

SymbolDisplay fallback(SymbolKind kind, std::string_view name,
                       const std::optional<std::string>& visibility) {
    SymbolDisplay d;
    std::string n(name);
    switch (kind) {
        case SymbolKind::Function:
            d.label = "fn " + n;
            break;
        case SymbolKind::Struct:
            d.label = "struct " + n;
            break;
        case SymbolKind::Enum:
            d.label = "enum " + n;
            break;
        case SymbolKind::Trait:
            d.label = "trait " + n;
            break;
        case SymbolKind::Impl:
            d.label = "impl " + n;
            break;
        case SymbolKind::Interface:
            d.label = "interface " + n;
            break;
        case SymbolKind::Class:
            d.label = "class " + n;
            break;
        case SymbolKind::Module:
            d.label = "mod " + n;
            break;
        case SymbolKind::Element:
            d.label = "<" + n + ">";
            break;
        default:
            d.label = n;
            break;
    }
    if (visibility) {
        std::string_view v = kestrova_platform::text::trim_unicode(*visibility);
        if (v.size() >= 3 && v.starts_with("pub")) {
            d.badges.push_back("pub");
        } else if (v.size() >= 6 && v.starts_with("export")) {
            d.badges.push_back("export");
        }
    }
    return d;
}

SymbolDisplay extract_display(std::string_view, SymbolKind kind, TSNode, std::string_view name,
                              std::string_view, const std::optional<std::string>& visibility) {
    return fallback(kind, name, visibility);
}

std::string clip(std::string_view text, std::size_t max) {
    if (kestrova_platform::text::count_scalars(text) <= max) return std::string(text);
    std::size_t keep = max < 3 ? 0 : max - 3;
    std::size_t i = 0;
    for (std::size_t n = 0; n < keep && i < text.size(); ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i)) + "...";
}

std::string text(TSNode node, std::string_view source) {
    return ts::node_text(node, source);
}

std::optional<TSNode> child_by_kind(TSNode node, std::string_view kind) {
    ts::TreeCursor cursor(node);
    if (!cursor.first_child()) return std::nullopt;
    do {
        if (ts::kind(cursor.node()) == kind) return cursor.node();
    } while (cursor.next_sibling());
    return std::nullopt;
}

}  // namespace kestrova_languages::display
