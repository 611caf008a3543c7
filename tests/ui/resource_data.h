// Readers for the resource formats the bundle's windows are built from: the
// extended dialog template and the icon group directory. Each turns the raw
// bytes of one resource into a plain struct, or reports what is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A field that holds either a 16-bit ordinal (0xFFFF, then the ordinal) or a
// zero-terminated UTF-16 string. 0x0000 alone is the empty string.
struct NameOrOrdinal {
    bool isOrdinal = false;
    std::uint16_t ordinal = 0;
    std::wstring text;
};

struct DialogItem {
    std::uint32_t helpId = 0;
    std::uint32_t exStyle = 0;
    std::uint32_t style = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
    std::uint32_t id = 0;
    NameOrOrdinal windowClass;
    NameOrOrdinal title;
    std::vector<std::uint8_t> extra;
};

struct DialogTemplate {
    std::uint16_t dlgVer = 0;
    std::uint16_t signature = 0;
    std::uint32_t helpId = 0;
    std::uint32_t exStyle = 0;
    std::uint32_t style = 0;
    std::uint16_t itemCount = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal menu;
    NameOrOrdinal windowClass;
    std::wstring title;
    // Present only with DS_SETFONT (or DS_SHELLFONT).
    bool hasFont = false;
    std::uint16_t pointSize = 0;
    std::uint16_t weight = 0;
    std::uint8_t italic = 0;
    std::uint8_t charset = 0;
    std::wstring typeface;
    std::vector<DialogItem> items;
    // Offset just past the last item's extra data; only DWORD padding may follow.
    std::size_t end = 0;
};

// Parses a DLGTEMPLATEEX and its itemCount DLGITEMTEMPLATEEX entries (each
// starting on a DWORD boundary of the template). Returns nothing, with the
// reason in `error`, for a classic template or for bytes that end early.
std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::uint8_t> bytes,
                                                  std::string& error);

// One GRPICONDIRENTRY of an RT_GROUP_ICON resource.
struct IconGroupEntry {
    std::uint8_t width = 0;  // 0 stands for 256
    std::uint8_t height = 0;
    std::uint8_t colorCount = 0;
    std::uint16_t planes = 0;
    std::uint16_t bitCount = 0;
    std::uint32_t bytesInRes = 0;
    std::uint16_t iconId = 0;  // the RT_ICON resource holding the image
};

// Parses an icon group directory (reserved 0, type 1, count, then the entries).
std::optional<std::vector<IconGroupEntry>> ParseIconGroup(std::span<const std::uint8_t> bytes,
                                                          std::string& error);

// The header of one icon image (an RT_ICON resource in BMP form): its width,
// height (twice the icon's, for the XOR and AND masks) and bit depth.
struct IconImageHeader {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bitCount = 0;
};
std::optional<IconImageHeader> ParseIconImage(std::span<const std::uint8_t> bytes,
                                              std::string& error);
