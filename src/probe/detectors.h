// The three target detectors. Nothing is cached: every call probes again.
#pragma once

// Visual Studio 2010: a servicing record with "Install" set and its extension
// installer found.
[[nodiscard]] bool DetectVs2010();
// Visual Studio 2012: as above for version 11.
[[nodiscard]] bool DetectVs2012();
// An IDE before 2010: one of its editor keys (or msdev's App Paths key) exists.
[[nodiscard]] bool DetectPre2010Ide();
