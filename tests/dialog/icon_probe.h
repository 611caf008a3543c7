// The names shared by CVIconProbe.dll and the test that sets its hook: a
// window message posted to the window to be probed, and the properties in
// which the hook leaves the window's big and small icon.
#pragma once

inline constexpr wchar_t kIconProbeMessage[] = L"CorvalaIconProbe";
inline constexpr wchar_t kIconProbeBig[] = L"CorvalaIconProbe.Big";
inline constexpr wchar_t kIconProbeSmall[] = L"CorvalaIconProbe.Small";
inline constexpr wchar_t kIconProbeDone[] = L"CorvalaIconProbe.Done";
