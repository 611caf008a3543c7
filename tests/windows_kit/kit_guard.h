// What keeps the kit safe on a machine that matters: the administrator check,
// the registry keys and folders that the test fixtures write (and delete whole),
// and the run marker that tells the kit's own leftovers from anything else.
#pragma once

#include "handles.h"

#include <windows.h>

#include <string>
#include <vector>

// Whether this process runs with the Administrators group in its token
// (elevated, under UAC). CORVALA_KIT_PRETEND_NOT_ELEVATED=1 makes it say no,
// for the kit's own test: under Wine every user is an administrator.
bool IsElevated();

// One key tree or folder of the fixtures that exists now.
struct FixtureState {
    std::wstring name;               // as shown: root, path and registry view, or folder
    std::vector<std::wstring> keys;  // for a key tree: its keys without subkeys
    FILETIME newestWrite = {};       // the newest write time in it
};

// The kit's run lock, a named mutex that a run holds for as long as it lives,
// so that a second run tells a live run from a killed one (whose marker is
// left, but whose mutex is gone with it). Null when another run holds it.
[[nodiscard]] UniqueHandle TakeRunLock();
std::wstring RunLockName();

// A key above the fixtures' trees, in one registry view.
struct ParentKey {
    HKEY root;
    REGSAM view;  // 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY
    std::wstring path;
};

// The keys above the fixtures' trees that do not exist now: the fixtures'
// writes create them, and the kit removes them again (deepest first).
std::vector<ParentKey> MissingParentKeys();
// Removes each of them that exists and is empty, deepest first.
void RemoveEmptyParentKeys(const std::vector<ParentKey>& keys);

// Every key tree and folder that the fixtures create and that exists now, in
// both registry views. `runTemp` is the runner's own temporary folder.
std::vector<FixtureState> FindFixtureState(const std::wstring& runTemp);

// Removes all of it (the fixtures' key trees in both views, the scratch
// folders under Program Files, the runner's temporary folder).
void RemoveFixtureState(const std::wstring& runTemp);

// The run marker, a registry value that a run writes before it changes
// anything and removes at its end: "until" is the latest time at which the
// run's programs could still write (the current program's time limit ahead).
// It also keeps the parent keys that the run will remove (MissingParentKeys),
// for the run after a killed one.
[[nodiscard]] bool WriteRunMarker(FILETIME until, const std::wstring& kitFolder);
[[nodiscard]] bool WriteMarkedParentKeys(const std::vector<ParentKey>& keys);
bool ReadRunMarker(FILETIME& until, std::wstring& kitFolder, std::vector<ParentKey>& parents);
void RemoveRunMarker();
std::wstring RunMarkerName();

FILETIME TimeFromNow(unsigned seconds);
bool Later(const FILETIME& a, const FILETIME& b);
std::wstring FormatTime(const FILETIME& time);
