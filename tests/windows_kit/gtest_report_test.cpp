// The kit runner's reading of GoogleTest's XML reports: what counts as
// passed, failed and skipped, the messages, and reports that did not finish.
#include "windows_kit/gtest_report.h"

#include <gtest/gtest.h>

namespace {

std::string Report(const std::string& cases) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"1\" "
           "name=\"AllTests\">\n"
           "  <testsuite name=\"Suite\" tests=\"1\">\n" +
           cases + "  </testsuite>\n</testsuites>\n";
}

struct CaseRow {
    const char* name;
    std::string xml;
    CaseOutcome outcome;
    std::string message;
};

TEST(GtestReport, EachCaseGetsItsOutcomeAndMessage) {
    const CaseRow rows[] = {
        {"passed", R"(<testcase name="A" status="run" result="completed" classname="S" />)",
         CaseOutcome::Passed, ""},
        {"failed",
         R"(<testcase name="A" status="run" result="completed" classname="S">
      <failure message="x.cpp:1&#x0A;Expected &quot;a&quot; &lt; b &amp; c" type=""><![CDATA[x]]></failure>
    </testcase>)",
         CaseOutcome::Failed, "x.cpp:1\nExpected \"a\" < b & c"},
        {"skipped with a reason",
         R"(<testcase name="A" status="run" result="skipped" classname="S">
      <skipped message="x.cpp:9&#x0A;on 64-bit Windows the paths are one key"><![CDATA[]]></skipped>
    </testcase>)",
         CaseOutcome::Skipped, "x.cpp:9\non 64-bit Windows the paths are one key"},
        {"skipped without a body",
         R"(<testcase name="A" status="run" result="skipped" classname="S" />)",
         CaseOutcome::Skipped, ""},
        {"disabled",
         R"(<testcase name="DISABLED_A" status="notrun" result="suppressed" classname="S" />)",
         CaseOutcome::Skipped, "disabled"},
        {"failed and skipped counts as failed",
         R"(<testcase name="A" status="run" result="completed" classname="S">
      <failure message="boom" type=""></failure>
      <skipped message="later"></skipped>
    </testcase>)",
         CaseOutcome::Failed, "boom"},
    };
    for (const CaseRow& row : rows) {
        SCOPED_TRACE(row.name);
        const GtestReport report = ParseGtestReport(Report(row.xml + "\n"));
        ASSERT_TRUE(report.read);
        ASSERT_EQ(report.cases.size(), 1u);
        EXPECT_EQ(report.cases[0].outcome, row.outcome);
        EXPECT_EQ(report.cases[0].message, row.message);
    }
}

TEST(GtestReport, NamesCasesBySuiteAndKeepsTheirOrder) {
    const GtestReport report = ParseGtestReport(Report(
        R"(<testcase name="First" status="run" result="completed" classname="Rows/Table" />
    <testcase name="Second/2" value_param="x" status="run" result="completed" classname="Other" />
)"));
    ASSERT_EQ(report.cases.size(), 2u);
    EXPECT_EQ(report.cases[0].name, "Rows/Table.First");
    EXPECT_EQ(report.cases[1].name, "Other.Second/2");
}

TEST(GtestReport, AnUnfinishedReportIsNotRead) {
    for (const std::string& text :
         {std::string(), std::string("garbage"),
          Report("<testcase name=\"A\" classname=\"S\" />").substr(0, 120)}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseGtestReport(text).read);
    }
    const GtestReport empty = ParseGtestReport(Report(""));
    EXPECT_TRUE(empty.read);
    EXPECT_TRUE(empty.cases.empty());
}

}  // namespace
