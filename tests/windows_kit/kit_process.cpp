#include "windows_kit/kit_process.h"

#include "handles.h"

#include <cwchar>
#include <memory>
#include <optional>

namespace {

struct EnvironmentFreer {
    void operator()(wchar_t* block) const noexcept { FreeEnvironmentStringsW(block); }
};

// Waits until no process of the job is left, for at most a few seconds.
void WaitForEmptyJob(HANDLE job) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                       sizeof(accounting), nullptr) ||
            accounting.ActiveProcesses == 0)
            return;
        Sleep(50);
    }
}

// Whether the ANSI code page holds every character of `text`, so that it
// comes back unchanged from a program's narrow arguments.
bool InAnsiCodePage(const std::wstring& text) {
    // A UTF-8 code page holds them all (and takes no default character).
    if (GetACP() == CP_UTF8) return true;
    BOOL lost = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(),
                                         static_cast<int>(text.size()), nullptr, 0, nullptr, &lost);
    return size > 0 && !lost;
}

}  // namespace

std::wstring PathForPrograms(const std::wstring& path) {
    if (InAnsiCodePage(path)) return path;
    const DWORD needed = GetShortPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0) return {};
    std::wstring shortPath(needed, L'\0');
    const DWORD length = GetShortPathNameW(path.c_str(), shortPath.data(), needed);
    if (length == 0 || length >= needed) return {};
    shortPath.resize(length);
    return InAnsiCodePage(shortPath) ? shortPath : std::wstring();
}

EnvironmentChanges RigVariablesRemoved() {
    EnvironmentChanges changes;
    const std::unique_ptr<wchar_t, EnvironmentFreer> current(GetEnvironmentStringsW());
    for (const wchar_t* entry = current.get(); entry && *entry; entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        if (_wcsnicmp(text.c_str(), L"CORVALA_", 8) == 0)
            changes.emplace_back(text.substr(0, text.find(L'=')), std::nullopt);
    }
    return changes;
}

ProgramRun RunProgram(const std::wstring& commandLine, const std::wstring& folder,
                      const std::wstring& environment, const std::wstring& logPath,
                      unsigned timeLimitSeconds) {
    ProgramRun run;
    SECURITY_ATTRIBUTES inherited = {sizeof(inherited), nullptr, TRUE};
    const UniqueFile log(CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const UniqueFile input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherited, OPEN_EXISTING, 0, nullptr));
    if (!log || !input) {
        run.problem = L"its log file could not be made";
        return run;
    }
    const UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        run.problem = L"no job object could be made";
        return run;
    }
    // Ending the job's handle ends its processes, so they end with the runner
    // too; a crash ends the program at once instead of opening an error box.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = log.get();
    startup.hStdError = log.get();
    PROCESS_INFORMATION process = {};
    std::wstring line = commandLine;
    const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    // Out of a job the runner may have been started in, where that is allowed.
    BOOL started = CreateProcessW(
        nullptr, line.data(), nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
        const_cast<wchar_t*>(environment.c_str()), folder.c_str(), &startup, &process);
    if (!started)
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                                 const_cast<wchar_t*>(environment.c_str()), folder.c_str(),
                                 &startup, &process);
    if (!started) {
        run.problem = L"it could not be started (error " + std::to_wstring(GetLastError()) + L")";
        return run;
    }
    const UniqueHandle child(process.hProcess);
    const UniqueHandle thread(process.hThread);
    const bool inJob = AssignProcessToJobObject(job.get(), child.get()) != FALSE;
    if (!inJob) run.problem = L"not in a job object: at its limit only the program itself ends";
    const ULONGLONG start = GetTickCount64();
    ResumeThread(thread.get());

    if (WaitForSingleObject(child.get(), timeLimitSeconds * 1000u) == WAIT_TIMEOUT) {
        run.end = ProgramEnd::TimedOut;
        if (inJob)
            TerminateJobObject(job.get(), ERROR_TIMEOUT);
        else
            TerminateProcess(child.get(), ERROR_TIMEOUT);
        WaitForSingleObject(child.get(), 10000);
    } else {
        run.end = ProgramEnd::Exited;
    }
    GetExitCodeProcess(child.get(), &run.exitCode);
    // Whatever the program left running ends with it.
    if (inJob) {
        TerminateJobObject(job.get(), ERROR_PROCESS_ABORTED);
        WaitForEmptyJob(job.get());
    }
    run.seconds = static_cast<double>(GetTickCount64() - start) / 1000.0;
    return run;
}
