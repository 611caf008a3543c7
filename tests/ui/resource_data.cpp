/*
 * Turns the raw bytes of a dialog template, an icon group directory or one icon image into plain
 * structs. Each parse function lays a Reader over the bytes and takes the fields strictly in the
 * order they lie, since the position left by one read is where the next begins. Failure is sticky:
 * after a read past the end, later reads give zero, so the functions read on and test failed() at
 * a few points. A result is returned only when no read failed; otherwise the caller's error string
 * gets the reason.
 */
#include "ui/resource_data.h"

#include <cstring>
#include <utility>

namespace {

// Reads little-endian fields in order. A read past the end marks the reader
// failed, with the name of the field it was after, and gives zero.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t Byte(const char* field) { return Read<std::uint8_t>(field); }
    std::uint16_t Word(const char* field) { return Read<std::uint16_t>(field); }
    std::int16_t Short(const char* field) { return Read<std::int16_t>(field); }
    std::uint32_t Dword(const char* field) { return Read<std::uint32_t>(field); }
    std::int32_t Long(const char* field) { return Read<std::int32_t>(field); }

    std::wstring String(const char* field) {
        std::wstring text;
        for (;;) {
            const std::uint16_t unit = Word(field);
            // A failed Word also gives 0, so text without a terminator ends with the data. The
            // terminator is consumed but not stored.
            if (failed() || unit == 0) return text;
            text.push_back(static_cast<wchar_t>(unit));
        }
    }

    NameOrOrdinal NameOrOrd(const char* field) {
        NameOrOrdinal value;
        // Only peeked at, because a word other than 0xFFFF is already the first character. FF FF
        // 80 00 gives ordinal 0x80 and takes four bytes; 00 00 gives the empty string and takes
        // two.
        if (Peek() == 0xFFFF) {
            Word(field);
            value.isOrdinal = true;
            value.ordinal = Word(field);
        } else {
            value.text = String(field);
        }
        return value;
    }

    void Skip(std::size_t count, const char* field) {
        if (!Have(count, field)) return;
        position_ += count;
    }
    // Items start on a DWORD boundary counted from the start of the template.
    void AlignDword() { position_ = (position_ + 3) & ~std::size_t{3}; }

    std::size_t position() const { return position_; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    void Fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }

private:
    bool Have(std::size_t count, const char* field) {
        if (failed()) return false;
        // The position can lie beyond the end after AlignDword (50 bytes, position 50, aligned to
        // 52). The unsigned subtraction would then wrap to a huge number, so that case is tested
        // first.
        if (position_ > bytes_.size() || bytes_.size() - position_ < count) {
            Fail(std::string("data ends inside ") + field + " at offset " +
                 std::to_string(position_));
            return false;
        }
        return true;
    }

    std::uint16_t Peek() const {
        // With fewer than two bytes left this gives 0 and records nothing; NameOrOrd then goes to
        // String, whose read reports the failure.
        if (failed() || position_ > bytes_.size() || bytes_.size() - position_ < 2) return 0;
        std::uint16_t value;
        std::memcpy(&value, bytes_.data() + position_, sizeof value);
        return value;
    }

    template <typename T>
    T Read(const char* field) {
        if (!Have(sizeof(T), field)) return T{};
        T value;
        // Copied bytewise because a field may start at an odd offset. The bytes are taken in the
        // host's order, so the host must be little-endian too.
        std::memcpy(&value, bytes_.data() + position_, sizeof value);
        position_ += sizeof value;
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    std::string error_;
};

constexpr std::uint32_t kSetFont = 0x40;  // DS_SETFONT; DS_SHELLFONT includes it

}  // namespace

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::uint8_t> bytes,
                                                  std::string& error) {
    Reader in(bytes);
    DialogTemplate dialog;
    dialog.dlgVer = in.Word("dlgVer");
    dialog.signature = in.Word("signature");
    // failed() comes first so that data too short for both words is reported as ending early, not
    // as a wrong signature of 0.
    if (!in.failed() && (dialog.dlgVer != 1 || dialog.signature != 0xFFFF)) {
        error = "not an extended dialog template: dlgVer " + std::to_string(dialog.dlgVer) +
                ", signature " + std::to_string(dialog.signature);
        return std::nullopt;
    }
    dialog.helpId = in.Dword("helpID");
    dialog.exStyle = in.Dword("exStyle");
    dialog.style = in.Dword("style");
    dialog.itemCount = in.Word("cDlgItems");
    dialog.x = in.Short("x");
    dialog.y = in.Short("y");
    dialog.cx = in.Short("cx");
    dialog.cy = in.Short("cy");
    dialog.menu = in.NameOrOrd("menu");
    dialog.windowClass = in.NameOrOrd("windowClass");
    dialog.title = in.String("title");
    // The font fields exist in the data only with this bit; reading them without it would shift
    // every item that follows.
    if (dialog.style & kSetFont) {
        dialog.hasFont = true;
        dialog.pointSize = in.Word("pointsize");
        dialog.weight = in.Word("weight");
        dialog.italic = in.Byte("italic");
        dialog.charset = in.Byte("charset");
        dialog.typeface = in.String("typeface");
    }

    for (std::uint16_t index = 0; index < dialog.itemCount && !in.failed(); ++index) {
        // Moves 49 to 52 and leaves 52 alone. The first item needs it as well, after the
        // variable-length header strings.
        in.AlignDword();
        DialogItem item;
        item.helpId = in.Dword("item helpID");
        item.exStyle = in.Dword("item exStyle");
        item.style = in.Dword("item style");
        item.x = in.Short("item x");
        item.y = in.Short("item y");
        item.cx = in.Short("item cx");
        item.cy = in.Short("item cy");
        item.id = in.Dword("item id");
        item.windowClass = in.NameOrOrd("item windowClass");
        item.title = in.NameOrOrd("item title");
        const std::uint16_t extraCount = in.Word("item extraCount");
        const std::size_t extraStart = in.position();
        in.Skip(extraCount, "item extra data");
        if (!in.failed()) {
            item.extra.assign(bytes.begin() + static_cast<std::ptrdiff_t>(extraStart),
                              bytes.begin() + static_cast<std::ptrdiff_t>(in.position()));
        }
        dialog.items.push_back(std::move(item));
    }
    if (in.failed()) {
        error = in.error();
        return std::nullopt;
    }
    dialog.end = in.position();
    return dialog;
}

std::optional<std::vector<IconGroupEntry>> ParseIconGroup(std::span<const std::uint8_t> bytes,
                                                          std::string& error) {
    Reader in(bytes);
    const std::uint16_t reserved = in.Word("idReserved");
    const std::uint16_t type = in.Word("idType");
    const std::uint16_t count = in.Word("idCount");
    if (!in.failed() && (reserved != 0 || type != 1)) {
        error = "not an icon group: reserved " + std::to_string(reserved) + ", type " +
                std::to_string(type);
        return std::nullopt;
    }
    std::vector<IconGroupEntry> entries;
    // The six header bytes are followed by 14 per entry, so eight entries need 6 + 8 * 14 = 118
    // bytes. A count of zero gives an empty list, not an error.
    for (std::uint16_t index = 0; index < count && !in.failed(); ++index) {
        IconGroupEntry entry;
        entry.width = in.Byte("bWidth");
        entry.height = in.Byte("bHeight");
        entry.colorCount = in.Byte("bColorCount");
        in.Byte("bReserved");
        entry.planes = in.Word("wPlanes");
        entry.bitCount = in.Word("wBitCount");
        entry.bytesInRes = in.Dword("dwBytesInRes");
        entry.iconId = in.Word("nId");
        entries.push_back(entry);
    }
    if (in.failed()) {
        error = in.error();
        return std::nullopt;
    }
    return entries;
}

std::optional<IconImageHeader> ParseIconImage(std::span<const std::uint8_t> bytes,
                                              std::string& error) {
    Reader in(bytes);
    const std::uint32_t headerSize = in.Dword("biSize");
    IconImageHeader header;
    header.width = in.Long("biWidth");
    header.height = in.Long("biHeight");
    in.Word("biPlanes");
    header.bitCount = in.Word("biBitCount");
    if (in.failed()) {
        error = in.error();
        return std::nullopt;
    }
    // Must precede the size check: as a number this is far above 40 and would pass it.
    if (headerSize == 0x474E5089) {  // "\x89PNG" read as a DWORD
        error = "icon image is a PNG image, not a BITMAPINFOHEADER image";
        return std::nullopt;
    }
    // The 12-byte core header, with its 16-bit width and height, is refused here; longer headers
    // that begin with the same fields pass.
    if (headerSize < 40) {
        error = "icon image is not a BITMAPINFOHEADER image: biSize " + std::to_string(headerSize);
        return std::nullopt;
    }
    return header;
}
