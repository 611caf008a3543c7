// A silent install of a whole bundle on a machine with Visual Studio 2010, for
// the benchmark's 900 MiB row: timed, its memory sampled from outside, and
// checked for the package reaching VSIXInstaller whole.
#pragma once

#include <string>

struct BundleInstall {
    bool ran = false;                  // the bundle was started and ended in time
    double seconds = 0;                // from its start to its end
    double secondsToFirstLaunch = -1;  // from its start to the first VSIXInstaller run; -1: none
    int installs = 0;                  // install launches of VSIXInstaller
    int installsWithPackage = 0;       // ... that found the whole package
    bool tempEmpty = false;            // nothing was left in its temporary directory
    unsigned long long pagefileFirst = 0;    // PagefileUsage at the first sample
    unsigned long long pagefileHighest = 0;  // highest PagefileUsage sampled
    unsigned long long peakWorkingSet = 0;   // highest PeakWorkingSetSize sampled
};

// Runs `bundle` with "/S" (the recorder standing in for VSIXInstaller.exe)
// and compares what each install saw with `packageSha256`.
BundleInstall InstallBundle(const std::wstring& bundle, const std::wstring& recorder,
                            const std::string& packageSha256);

// The processor time, in seconds, of a silent run of `bundle` (the recorder as
// its legacy setup) on a machine with an IDE before 2010 only, whose legacy
// setup runs `setupMs` before it ends; negative when the run failed.
double ProcessorSecondsOfSilentRun(const std::wstring& bundle, unsigned setupMs);
