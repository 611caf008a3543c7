#include "windows_kit/gtest_report.h"

#include <cstdlib>

namespace {

// The text of an XML attribute value with its entities replaced.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const std::size_t end = text[at] == '&' ? text.find(';', at) : std::string::npos;
        if (end == std::string::npos) {
            out += text[at];
            continue;
        }
        const std::string entity = text.substr(at + 1, end - at - 1);
        unsigned long code = 0;
        if (entity == "lt")
            code = '<';
        else if (entity == "gt")
            code = '>';
        else if (entity == "amp")
            code = '&';
        else if (entity == "quot")
            code = '"';
        else if (entity == "apos")
            code = '\'';
        else if (entity.size() > 2 && entity[0] == '#' && entity[1] == 'x')
            code = std::strtoul(entity.c_str() + 2, nullptr, 16);
        else if (entity.size() > 1 && entity[0] == '#')
            code = std::strtoul(entity.c_str() + 1, nullptr, 10);
        if (code == 0 || code > 0x7F) {
            out += text[at];  // not one that GoogleTest writes for ASCII: kept as it is
            continue;
        }
        out += static_cast<char>(code);
        at = end;
    }
    return out;
}

// The value of attribute `name` in the tag text `tag`; empty when missing.
std::string Attribute(const std::string& tag, const std::string& name) {
    const std::string lead = " " + name + "=\"";
    const std::size_t start = tag.find(lead);
    if (start == std::string::npos) return {};
    const std::size_t from = start + lead.size();
    const std::size_t end = tag.find('"', from);
    if (end == std::string::npos) return {};
    return Unescape(tag.substr(from, end - from));
}

}  // namespace

GtestReport ParseGtestReport(const std::string& xml) {
    GtestReport report;
    if (xml.find("<testsuites") == std::string::npos ||
        xml.find("</testsuites>") == std::string::npos)
        return report;
    report.read = true;
    for (std::size_t at = xml.find("<testcase "); at != std::string::npos;
         at = xml.find("<testcase ", at + 1)) {
        const std::size_t tagEnd = xml.find('>', at);
        if (tagEnd == std::string::npos) break;
        const std::string tag = xml.substr(at, tagEnd - at);
        std::string body;
        if (tag.back() != '/') {
            const std::size_t close = xml.find("</testcase>", tagEnd);
            body = xml.substr(tagEnd + 1,
                              close == std::string::npos ? std::string::npos : close - tagEnd - 1);
        }
        CaseResult result;
        result.name = Attribute(tag, "classname") + "." + Attribute(tag, "name");
        const std::size_t failure = body.find("<failure ");
        const std::size_t skipped = body.find("<skipped ");
        if (failure != std::string::npos) {
            result.outcome = CaseOutcome::Failed;
            result.message =
                Attribute(body.substr(failure, body.find('>', failure) - failure), "message");
        } else if (skipped != std::string::npos) {
            result.outcome = CaseOutcome::Skipped;
            result.message =
                Attribute(body.substr(skipped, body.find('>', skipped) - skipped), "message");
        } else if (Attribute(tag, "result") == "skipped" || Attribute(tag, "status") == "notrun") {
            result.outcome = CaseOutcome::Skipped;
            result.message = Attribute(tag, "status") == "notrun" ? "disabled" : "";
        }
        report.cases.push_back(std::move(result));
    }
    return report;
}
