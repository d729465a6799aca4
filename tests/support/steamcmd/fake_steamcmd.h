// A fake SteamCMD for tests: a program that replays a transcript written in
// SteamCMD's output grammar, writes the files a real run leaves (app
// manifest, content log, game files) and can stall or die. Tests write the
// transcript with Transcript and start FakeSteamCmdPath() with the usual
// SteamCMD arguments and FAKE_STEAMCMD_TRANSCRIPT set.
#pragma once

#include <filesystem>
#include <string>

namespace qb::test {

// The fake's executable.
std::string FakeSteamCmdPath();

// Writes transcript (JSON text) into dir and returns its path.
std::string WriteSteamCmdTranscript(const std::filesystem::path& dir, const std::string& transcript);

}  // namespace qb::test
