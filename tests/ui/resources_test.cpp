// The bundle's user-interface resources read as data from the built
// CVSetupBundle.exe: the two dialog templates field by field, the application
// icon, the owner window title, the manifest and the payload entries.
#include "fixtures/test_paths.h"
#include "ui/resource_data.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <compare>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Predefined window class atoms of a dialog item.
constexpr std::uint16_t kButton = 0x0080;
constexpr std::uint16_t kEdit = 0x0081;
constexpr std::uint16_t kStatic = 0x0082;

// A dialog item names a predefined class by its atom, as the system's own
// resource compiler writes it.
bool IsClass(const NameOrOrdinal& windowClass, std::uint16_t atom) {
    // A class given as a string fails even if it spells "Button": the parser then leaves isOrdinal
    // false.
    return windowClass.isOrdinal && windowClass.ordinal == atom;
}
// A control "without an id" (-1); the extended item's id field is 32 bits wide.
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

// Works out as 0x80C808C8: WS_CAPTION is WS_BORDER and WS_DLGFRAME together, and DS_SETFONT with
// DS_FIXEDSYS makes DS_SHELLFONT. DS_SETFONT is also the bit that makes ParseDialogTemplate read
// the font fields.
constexpr DWORD kDialogStyle =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT | DS_FIXEDSYS;
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// One row of the table that ExpectControl compares with a parsed DialogItem. What is the same for
// every control, such as a zero exStyle, is checked there and has no column here.
struct ExpectedControl {
    const char* name;
    std::uint32_t id;
    // Serves twice: as the class the item must have and as the key by which DescribeStyle names
    // the low style bits.
    std::uint16_t classAtom;
    // Compared exactly, including the "&" that marks the access key and any double or trailing
    // spaces.
    const wchar_t* text;
    std::int16_t x, y, cx, cy;
    DWORD style;
};

// One whole dialog. Position, point size, typeface and character set are not here because the test
// expects the same values of both dialogs.
struct ExpectedDialog {
    const char* name;
    WORD resourceId;
    DWORD style;
    DWORD exStyle;
    const wchar_t* title;
    std::int16_t cx, cy;
    std::uint16_t weight;
    std::vector<ExpectedControl> controls;  // in template (and tab) order
};

// Every field of both templates. Both sit at the origin (DS_CENTER places
// them), use "MS Shell Dlg" at 8 points, not italic, default character set,
// and have no help id, menu or private class; no control has a help id, an
// extended style or creation data. The licence dialog leaves the font weight
// to the system (0); the status window asks for 400.
// clang-format off
const std::vector<ExpectedDialog> kDialogs = {
    {"licence dialog", 133, kDialogStyle, WS_EX_APPWINDOW, L"Installing Corvala", 347, 249, 0,
     {
         {"Install button", 1, kButton, L"&Install", 235, 228, 50, 14,
          kChild | BS_PUSHBUTTON | WS_GROUP | WS_TABSTOP},
         {"Cancel button", 2, kButton, L"&Cancel", 290, 228, 50, 14,
          kChild | BS_PUSHBUTTON | WS_GROUP | WS_TABSTOP},
         {"licence text box", 1002, kEdit, L"", 7, 88, 333, 132,
          kChild | ES_LEFT | ES_MULTILINE | WS_VSCROLL | WS_BORDER | WS_TABSTOP},
         {"consent line", kNoId, kStatic, L"By clicking \"Install\", you agree with the above license terms.", 7,
          233, 215, 9, kChild | SS_LEFT | WS_GROUP},
         {"Visual Studio 2012 check box", 1006, kButton,
          L"&Microsoft Visual Studio 2012  (for current user account)", 17, 36, 323, 10,
          kChild | BS_AUTOCHECKBOX | WS_TABSTOP},
         {"Visual Studio 2010 check box", 1004, kButton,
          L"Microsoft &Visual Studio 2010  (for current user account)", 17, 51, 323, 10,
          kChild | BS_AUTOCHECKBOX | WS_TABSTOP},
         {"pre-2010 check box", 1005, kButton,
          L"&Pre-2010 versions of Microsoft Visual Studio  (for all users, requires elevation/administrator)", 17,
          66, 323, 10, kChild | BS_AUTOCHECKBOX | WS_TABSTOP},
         {"heading", kNoId, kStatic, L"Corvala", 7, 7, 180, 11, kChild | SS_LEFT | WS_GROUP},
         {"target group box", kNoId, kButton, L"Select which IDEs you want to install to: ", 7, 23, 333, 58,
          kChild | BS_GROUPBOX},
     }},
    {"status window", 135, kDialogStyle, 0, L"Installing Corvala", 131, 42, 400,
     {
         {"status text", kNoId, kStatic, L"Extracting files....", 7, 7, 117, 28,
          kChild | SS_CENTER | SS_CENTERIMAGE | WS_GROUP},
     }},
};
// clang-format on

struct StyleBit {
    DWORD mask;
    const char* name;
};

// Spells a style out as flag names, so that a failure shows which bit is
// wrong. The low word means different things per class; a button's and a
// static's kind are numbers in their low bits, not flags.
std::string DescribeStyle(DWORD style, std::uint16_t classAtom, bool isDialog) {
    // Bits whose meaning is the same for dialogs and controls. WS_CAPTION has no entry and comes
    // out as WS_BORDER|WS_DLGFRAME.
    static const StyleBit kWindowBits[] = {
        {WS_POPUP, "WS_POPUP"},
        {WS_CHILD, "WS_CHILD"},
        {WS_MINIMIZE, "WS_MINIMIZE"},
        {WS_VISIBLE, "WS_VISIBLE"},
        {WS_DISABLED, "WS_DISABLED"},
        {WS_CLIPSIBLINGS, "WS_CLIPSIBLINGS"},
        {WS_CLIPCHILDREN, "WS_CLIPCHILDREN"},
        {WS_MAXIMIZE, "WS_MAXIMIZE"},
        {WS_BORDER, "WS_BORDER"},
        {WS_DLGFRAME, "WS_DLGFRAME"},
        {WS_VSCROLL, "WS_VSCROLL"},
        {WS_HSCROLL, "WS_HSCROLL"},
        {WS_SYSMENU, "WS_SYSMENU"},
        {WS_THICKFRAME, "WS_THICKFRAME"},
    };
    // WS_MINIMIZEBOX and WS_MAXIMIZEBOX share their values with WS_GROUP and WS_TABSTOP (0x20000
    // and 0x10000), so the two pairs live in separate tables and isDialog picks one.
    static const StyleBit kDialogBits[] = {
        {WS_MINIMIZEBOX, "WS_MINIMIZEBOX"},
        {WS_MAXIMIZEBOX, "WS_MAXIMIZEBOX"},
        {DS_ABSALIGN, "DS_ABSALIGN"},
        {DS_SYSMODAL, "DS_SYSMODAL"},
        {DS_3DLOOK, "DS_3DLOOK"},
        {DS_FIXEDSYS, "DS_FIXEDSYS"},
        {DS_NOFAILCREATE, "DS_NOFAILCREATE"},
        {DS_LOCALEDIT, "DS_LOCALEDIT"},
        {DS_SETFONT, "DS_SETFONT"},
        {DS_MODALFRAME, "DS_MODALFRAME"},
        {DS_NOIDLEMSG, "DS_NOIDLEMSG"},
        {DS_SETFOREGROUND, "DS_SETFOREGROUND"},
        {DS_CONTROL, "DS_CONTROL"},
        {DS_CENTER, "DS_CENTER"},
        {DS_CENTERMOUSE, "DS_CENTERMOUSE"},
        {DS_CONTEXTHELP, "DS_CONTEXTHELP"},
    };
    static const StyleBit kControlBits[] = {{WS_GROUP, "WS_GROUP"}, {WS_TABSTOP, "WS_TABSTOP"}};
    static const StyleBit kButtonBits[] = {
        {BS_LEFTTEXT, "BS_LEFTTEXT"}, {BS_ICON, "BS_ICON"},         {BS_BITMAP, "BS_BITMAP"},
        {BS_LEFT, "BS_LEFT"},         {BS_RIGHT, "BS_RIGHT"},       {BS_TOP, "BS_TOP"},
        {BS_BOTTOM, "BS_BOTTOM"},     {BS_PUSHLIKE, "BS_PUSHLIKE"}, {BS_MULTILINE, "BS_MULTILINE"},
        {BS_NOTIFY, "BS_NOTIFY"},     {BS_FLAT, "BS_FLAT"},
    };
    // Indexed by the low four bits of a button style, so the order is that of the BS_ values and
    // all 16 slots must stay filled: an automatic check box is 3, a group box 7.
    static const char* const kButtonKinds[16] = {
        "BS_PUSHBUTTON",  "BS_DEFPUSHBUTTON",   "BS_CHECKBOX",    "BS_AUTOCHECKBOX",
        "BS_RADIOBUTTON", "BS_3STATE",          "BS_AUTO3STATE",  "BS_GROUPBOX",
        "BS_USERBUTTON",  "BS_AUTORADIOBUTTON", "BS_PUSHBOX",     "BS_OWNERDRAW",
        "BS_SPLITBUTTON", "BS_DEFSPLITBUTTON",  "BS_COMMANDLINK", "BS_DEFCOMMANDLINK",
    };
    static const StyleBit kEditBits[] = {
        {ES_CENTER, "ES_CENTER"},           {ES_RIGHT, "ES_RIGHT"},
        {ES_MULTILINE, "ES_MULTILINE"},     {ES_UPPERCASE, "ES_UPPERCASE"},
        {ES_LOWERCASE, "ES_LOWERCASE"},     {ES_PASSWORD, "ES_PASSWORD"},
        {ES_AUTOVSCROLL, "ES_AUTOVSCROLL"}, {ES_AUTOHSCROLL, "ES_AUTOHSCROLL"},
        {ES_NOHIDESEL, "ES_NOHIDESEL"},     {ES_OEMCONVERT, "ES_OEMCONVERT"},
        {ES_READONLY, "ES_READONLY"},       {ES_WANTRETURN, "ES_WANTRETURN"},
        {ES_NUMBER, "ES_NUMBER"},
    };
    static const StyleBit kStaticBits[] = {
        {SS_NOPREFIX, "SS_NOPREFIX"},           {SS_NOTIFY, "SS_NOTIFY"},
        {SS_CENTERIMAGE, "SS_CENTERIMAGE"},     {SS_RIGHTJUST, "SS_RIGHTJUST"},
        {SS_REALSIZEIMAGE, "SS_REALSIZEIMAGE"}, {SS_SUNKEN, "SS_SUNKEN"},
        {SS_EDITCONTROL, "SS_EDITCONTROL"},     {SS_ENDELLIPSIS, "SS_ENDELLIPSIS"},
        {SS_PATHELLIPSIS, "SS_PATHELLIPSIS"},   {SS_WORDELLIPSIS, "SS_WORDELLIPSIS"},
    };

    std::vector<std::string> names;
    // Bits not yet named. Each step clears what it has named, so whatever remains at the end is
    // printed as a number instead of being lost.
    DWORD left = style;
    const auto take = [&](std::span<const StyleBit> bits) {
        for (const StyleBit& bit : bits) {
            // Comparing with the mask, not with zero, keeps a mask of several bits from matching
            // on just one of them.
            if ((left & bit.mask) == bit.mask) {
                names.push_back(bit.name);
                left &= ~bit.mask;
            }
        }
    };
    take(kWindowBits);
    if (isDialog) {
        take(kDialogBits);
    } else {
        take(kControlBits);
        if (classAtom == kButton) {
            // The index cannot leave the table, since BS_TYPEMASK is 0xF. A name is added even for
            // 0, because BS_PUSHBUTTON is 0 and no set bit could show it.
            names.push_back(kButtonKinds[left & BS_TYPEMASK]);
            left &= ~static_cast<DWORD>(BS_TYPEMASK);
            take(kButtonBits);
        } else if (classAtom == kEdit) {
            take(kEditBits);
        } else if (classAtom == kStatic) {
            // Kinds other than the three text alignments are given by number, so an icon (SS_ICON,
            // 3) shows as "SS_kind 3".
            const DWORD kind = left & SS_TYPEMASK;
            names.push_back(kind == SS_LEFT     ? "SS_LEFT"
                            : kind == SS_CENTER ? "SS_CENTER"
                            : kind == SS_RIGHT  ? "SS_RIGHT"
                                                : "SS_kind " + std::to_string(kind));
            left &= ~static_cast<DWORD>(SS_TYPEMASK);
            take(kStaticBits);
        }
    }
    // A check box style of 0x50010003 gives "0x50010003
    // (WS_CHILD|WS_VISIBLE|WS_TABSTOP|BS_AUTOCHECKBOX)".
    std::ostringstream out;
    out << "0x" << std::hex << style << " (";
    for (std::size_t index = 0; index < names.size(); ++index)
        out << (index ? "|" : "") << names[index];
    if (left) out << (names.empty() ? "" : "|") << "0x" << std::hex << left;
    out << ")";
    return out.str();
}

std::string Describe(const NameOrOrdinal& value) {
    if (value.isOrdinal) {
        std::ostringstream out;
        out << "ordinal 0x" << std::hex << value.ordinal;
        return out.str();
    }
    return "string \"" + Utf8(value.text) + "\"";
}

// Lets unique_ptr own the module handle. The deleter is not called for a null handle, so a failed
// load frees nothing.
struct ModuleFreer {
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

// The built bundle, mapped as a resource-only image: nothing of it runs.
class BundleResources : public testing::Test {
protected:
    void SetUp() override {
        path_ = TestBinPath(L"CVSetupBundle.exe");
        module_.reset(LoadLibraryExW(path_.c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use module()
        // without a null check.
        ASSERT_TRUE(module_) << "cannot load " << Utf8(path_) << " as data, error "
                             << GetLastError();
    }

    HMODULE module() const { return module_.get(); }

    // The bytes of a resource, or none when it is missing.
    std::span<const std::uint8_t> Bytes(const wchar_t* type, const wchar_t* name) const {
        HRSRC found = FindResourceW(module(), name, type);
        if (!found) return {};
        HGLOBAL loaded = LoadResource(module(), found);
        const void* data = loaded ? LockResource(loaded) : nullptr;
        if (!data) return {};
        // Points into the mapped module, with nothing copied: the span is valid only while module_
        // holds the handle, which is the whole test.
        return {static_cast<const std::uint8_t*>(data), SizeofResource(module(), found)};
    }
    std::span<const std::uint8_t> Bytes(const wchar_t* type, WORD id) const {
        return Bytes(type, MAKEINTRESOURCEW(id));
    }

private:
    std::wstring path_;
    UniqueModule module_;
};

// Uses only non-fatal checks, so that one run lists every field of a control that differs. The
// caller's SCOPED_TRACE tells which dialog and control a message belongs to.
void ExpectControl(const ExpectedControl& want, const DialogItem& item) {
    EXPECT_EQ(item.id, want.id) << "id";
    EXPECT_TRUE(IsClass(item.windowClass, want.classAtom))
        << "windowClass: expected atom 0x" << std::hex << want.classAtom << ", found "
        << Describe(item.windowClass);
    // Needed besides the text check: an ordinal title leaves text empty, which would equal the L""
    // expected of the licence text box.
    EXPECT_FALSE(item.title.isOrdinal)
        << "title: expected a string, found " << Describe(item.title);
    EXPECT_EQ(item.title.text, std::wstring(want.text)) << "title";
    EXPECT_EQ(item.x, want.x) << "x";
    EXPECT_EQ(item.y, want.y) << "y";
    EXPECT_EQ(item.cx, want.cx) << "cx";
    EXPECT_EQ(item.cy, want.cy) << "cy";
    // Both styles are spelled out for the expected class, so the two lists can be compared name by
    // name even when the found class is wrong.
    EXPECT_EQ(item.style, want.style)
        << "style: expected " << DescribeStyle(want.style, want.classAtom, false) << ", found "
        << DescribeStyle(item.style, want.classAtom, false);
    EXPECT_EQ(item.exStyle, 0u) << "exStyle: found 0x" << std::hex << item.exStyle;
    EXPECT_EQ(item.helpId, 0u) << "helpID";
    EXPECT_TRUE(item.extra.empty())
        << "extraCount: " << item.extra.size() << " bytes of creation data";
}

// Goes through each expected dialog: find its resource, parse it, compare the dialog's own fields,
// then pair its controls with the table by position. A missing or unreadable template ends the
// test at once, since there is nothing to compare; other differences are collected.
TEST_F(BundleResources, DialogTemplatesHoldEveryFieldOfTheLayoutTable) {
    for (const ExpectedDialog& want : kDialogs) {
        SCOPED_TRACE(std::string(want.name) + " (dialog " + std::to_string(want.resourceId) + ")");
        const auto bytes = Bytes(RT_DIALOG, want.resourceId);
        ASSERT_FALSE(bytes.empty()) << "no RT_DIALOG resource";
        std::string error;
        const auto dialog = ParseDialogTemplate(bytes, error);
        ASSERT_TRUE(dialog) << error;

        EXPECT_EQ(dialog->helpId, 0u) << "helpID";
        EXPECT_EQ(dialog->exStyle, want.exStyle)
            << "exStyle: expected 0x" << std::hex << want.exStyle << " (WS_EX_APPWINDOW is 0x"
            << WS_EX_APPWINDOW << ")";
        EXPECT_EQ(dialog->style, want.style)
            << "style: expected " << DescribeStyle(want.style, 0, true) << ", found "
            << DescribeStyle(dialog->style, 0, true);
        EXPECT_EQ(dialog->x, 0) << "x";
        EXPECT_EQ(dialog->y, 0) << "y";
        EXPECT_EQ(dialog->cx, want.cx) << "cx";
        EXPECT_EQ(dialog->cy, want.cy) << "cy";
        // The parser gives an absent menu as an empty string, so both conditions must hold: a menu
        // named by ordinal would also have empty text.
        EXPECT_TRUE(!dialog->menu.isOrdinal && dialog->menu.text.empty())
            << "menu: " << Describe(dialog->menu);
        EXPECT_TRUE(!dialog->windowClass.isOrdinal && dialog->windowClass.text.empty())
            << "windowClass: " << Describe(dialog->windowClass);
        EXPECT_EQ(dialog->title, std::wstring(want.title)) << "title";
        EXPECT_EQ(dialog->pointSize, 8) << "pointsize";
        EXPECT_EQ(dialog->weight, want.weight) << "weight";
        EXPECT_EQ(dialog->italic, 0) << "italic";
        EXPECT_EQ(dialog->charset, DEFAULT_CHARSET) << "charset";
        EXPECT_EQ(dialog->typeface, L"MS Shell Dlg") << "typeface";
        // A count lower than the items written would leave them unread.
        EXPECT_LT(bytes.size() - dialog->end, 4u)
            << "cDlgItems: " << bytes.size() - dialog->end << " bytes follow the last of "
            << dialog->itemCount << " items";

        // Not fatal: with 8 items found against 9 expected, the first 8 are still compared below,
        // which shows where the lists part.
        EXPECT_EQ(dialog->items.size(), want.controls.size()) << "cDlgItems";
        const std::size_t common = std::min(dialog->items.size(), want.controls.size());
        for (std::size_t index = 0; index < common; ++index) {
            const ExpectedControl& control = want.controls[index];
            SCOPED_TRACE("control " + std::to_string(index + 1) + ": " + control.name);
            ExpectControl(control, dialog->items[index]);
        }
    }
}

// The reader must refuse a template that ends before its last item does, so
// that a template with fewer items than it declares fails above instead of
// being read from whatever follows it.
TEST_F(BundleResources, DialogTemplateReaderRefusesEveryShortenedTemplate) {
    // Cuts at every byte offset below whole->end and expects each parse to fail. Trailing padding
    // lies past end and is left out, because a template without it is still complete.
    for (const ExpectedDialog& want : kDialogs) {
        SCOPED_TRACE(want.name);
        const auto bytes = Bytes(RT_DIALOG, want.resourceId);
        std::string error;
        const auto whole = ParseDialogTemplate(bytes, error);
        ASSERT_TRUE(whole) << error;
        for (std::size_t size = 0; size < whole->end; ++size) {
            EXPECT_FALSE(ParseDialogTemplate(bytes.first(size), error))
                << "accepted the first " << size << " bytes";
        }
    }
}

// Checks the icon in two directions: each directory entry must agree with the image it names, and
// the size and depth pairs together must be the expected ones, in any order.
TEST_F(BundleResources, AppIconGroupHoldsEightImagesInThreeDepths) {
    struct Image {
        int size;
        int bitCount;
        // Gives == as well as the ordering. Members compare in the order declared, so sorting goes
        // by size, then by depth: {16, 8}, {16, 24}, {16, 32}, {32, 8}.
        auto operator<=>(const Image&) const = default;
    };
    std::vector<Image> expected = {{48, 8},  {32, 8},  {16, 8},  {48, 24},
                                   {32, 24}, {16, 24}, {32, 32}, {16, 32}};

    std::string error;
    // A missing resource arrives as an empty span, so it fails in the parser with "data ends
    // inside idReserved at offset 0".
    const auto group = ParseIconGroup(Bytes(RT_GROUP_ICON, 2), error);
    ASSERT_TRUE(group) << "icon group 2: " << error;

    std::vector<Image> found;
    for (const IconGroupEntry& entry : *group) {
        SCOPED_TRACE("image " + std::to_string(entry.iconId));
        EXPECT_EQ(entry.width, entry.height) << "not square";
        found.push_back({entry.width, entry.bitCount});

        // The directory entry must describe the RT_ICON image it points at.
        const auto image = Bytes(RT_ICON, entry.iconId);
        ASSERT_FALSE(image.empty()) << "no RT_ICON resource";
        EXPECT_EQ(image.size(), entry.bytesInRes) << "dwBytesInRes";
        const auto header = ParseIconImage(image, error);
        ASSERT_TRUE(header) << error;
        EXPECT_EQ(header->width, entry.width) << "biWidth";
        EXPECT_EQ(header->height, 2 * entry.height) << "biHeight (image and mask)";
        EXPECT_EQ(header->bitCount, entry.bitCount) << "biBitCount";
    }
    // Sorting both lists makes the order in the directory irrelevant while duplicates still count:
    // a ninth image or a repeated pair does not match.
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    std::ostringstream list;
    for (const Image& image : found) list << " " << image.size << "px/" << image.bitCount << "bpp";
    EXPECT_TRUE(found == expected) << "images:" << list.str();
}

TEST_F(BundleResources, OwnerTitleIsString103) {
    // With a zero buffer size LoadStringW hands back the resource's own
    // counted text, so a trailing character cannot hide behind a buffer.
    const wchar_t* text = nullptr;
    // The cast is how the API returns the pointer: with size 0 the buffer argument is taken as the
    // address of a pointer to fill in. The result is the length in characters.
    const int length = LoadStringW(module(), 103, reinterpret_cast<LPWSTR>(&text), 0);
    ASSERT_GT(length, 0) << "no string 103";
    // The text in the resource need not end in a zero, so the length bounds the copy; for the
    // expected title it is 13.
    EXPECT_EQ(std::wstring(text, static_cast<std::size_t>(length)), L"CVSetupBundle");
}

// The manifest XML without its comments, so that words in them count for nothing.
std::string WithoutComments(std::string xml) {
    for (std::size_t start; (start = xml.find("<!--")) != std::string::npos;) {
        // For "a<!--b-->c" start is 1 and end is 6, so 6 + 3 - 1 = 8 characters go and "ac"
        // remains. A comment that is never closed takes the rest of the text with it.
        const std::size_t end = xml.find("-->", start);
        xml.erase(start, end == std::string::npos ? std::string::npos : end + 3 - start);
    }
    return xml;
}

// Every start tag of the element, from "<name" to its ">".
std::vector<std::string> Tags(const std::string& xml, const std::string& element) {
    std::vector<std::string> tags;
    const std::string open = "<" + element;
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const char next = at + open.size() < xml.size() ? xml[at + open.size()] : '\0';
        // Rejects longer names that begin the same way: "<supportedOSList" is no "supportedOS"
        // element.
        if (!std::isspace(static_cast<unsigned char>(next)) && next != '/' && next != '>') continue;
        tags.push_back(xml.substr(at, xml.find('>', at) - at));
    }
    return tags;
}

// The value of name="..." (or '...') in a start tag; "<missing>" if absent.
std::string Attribute(const std::string& tag, const std::string& name) {
    for (std::size_t at = tag.find(name); at != std::string::npos; at = tag.find(name, at + 1)) {
        // Whitespace must come before the name, so looking for "Id" does not stop at the end of
        // "someId".
        if (at == 0 || !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
        std::size_t pos = at + name.size();
        while (pos < tag.size() && std::isspace(static_cast<unsigned char>(tag[pos]))) ++pos;
        if (pos >= tag.size() || tag[pos] != '=') continue;
        ++pos;
        while (pos < tag.size() && std::isspace(static_cast<unsigned char>(tag[pos]))) ++pos;
        if (pos >= tag.size() || (tag[pos] != '"' && tag[pos] != '\'')) continue;
        // Searches for the same quote that opened the value, so the other kind may appear inside.
        const std::size_t end = tag.find(tag[pos], pos + 1);
        if (end == std::string::npos) continue;
        return tag.substr(pos + 1, end - pos - 1);
    }
    return "<missing>";
}

std::string Lower(std::string text) {
    // The cast to unsigned char matters for bytes above 0x7F, which may be negative as char and
    // are then outside what tolower accepts.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Searches the manifest text with Tags and Attribute instead of an XML parser, so element names
// must appear without a namespace prefix.
TEST_F(BundleResources, ManifestRunsAsInvokerOnVistaAndWindows7) {
    // 24 is the type RT_MANIFEST; id 1 is the one the system reads when it starts an executable.
    const auto bytes = Bytes(MAKEINTRESOURCEW(24), 1);
    ASSERT_FALSE(bytes.empty()) << "no manifest (type 24, id 1)";
    const std::string xml = WithoutComments(std::string(bytes.begin(), bytes.end()));

    const auto levels = Tags(xml, "requestedExecutionLevel");
    ASSERT_EQ(levels.size(), 1u) << "requestedExecutionLevel elements";
    EXPECT_EQ(Attribute(levels[0], "level"), "asInvoker");
    EXPECT_EQ(Attribute(levels[0], "uiAccess"), "false");

    std::vector<std::string> ids;
    for (const std::string& tag : Tags(xml, "supportedOS"))
        ids.push_back(Lower(Attribute(tag, "Id")));
    // The order in the manifest does not matter; expected is written in sorted order, "{3" before
    // "{e".
    std::sort(ids.begin(), ids.end());
    const std::vector<std::string> expected = {
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",   // Windows 7
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}"};  // Windows Vista
    // An exact match: a further supportedOS entry fails as well as a missing one.
    EXPECT_EQ(ids, expected) << "supportedOS ids";
}

// Called by EnumResourceLanguagesW once per language found. The list parameter carries the address
// of the caller's vector, and TRUE asks for the next language.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
    reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
    return TRUE;
}

TEST_F(BundleResources, PayloadsAreBinaryResourcesInUsEnglish) {
    // 0x409: primary language 9 (English) plus sublanguage 1 shifted left by 10, so 1024 + 9.
    constexpr WORD kUsEnglish = 1033;
    const struct {
        const char* name;
        WORD id;
    } kPayloads[] = {{"legacy setup", 130}, {"extension package", 131}, {"licence text", 132}};
    for (const auto& payload : kPayloads) {
        SCOPED_TRACE(std::string(payload.name) + " (" + std::to_string(payload.id) + ")");
        EXPECT_NE(FindResourceExW(module(), L"BINARY", MAKEINTRESOURCEW(payload.id), kUsEnglish),
                  nullptr)
            << "no resource of type \"BINARY\" for language 1033";
        // FindResourceExW falls back to other languages, so list the ones present.
        std::vector<WORD> languages;
        // Runs the callback before returning, so the local vector is alive throughout and complete
        // afterwards. For a missing resource it stays empty and the comparison below fails too.
        EnumResourceLanguagesW(module(), L"BINARY", MAKEINTRESOURCEW(payload.id), CollectLanguage,
                               reinterpret_cast<LONG_PTR>(&languages));
        EXPECT_EQ(languages, std::vector<WORD>{kUsEnglish})
            << "languages of the \"BINARY\" resource";
    }
}

}  // namespace
