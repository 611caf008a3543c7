// GoogleTest's XML report (--gtest_output=xml:), read back for the kit's
// summary: every test case with its outcome and, when it skipped or failed,
// the message.
#pragma once

#include <string>
#include <vector>

enum class CaseOutcome { Passed, Failed, Skipped };

struct CaseResult {
    std::string name;  // "Suite.Case"
    CaseOutcome outcome = CaseOutcome::Passed;
    std::string message;  // the first failure's, or the skip's reason
};

struct GtestReport {
    bool read = false;  // false when the text is not a finished report
    std::vector<CaseResult> cases;
};

GtestReport ParseGtestReport(const std::string& xml);
