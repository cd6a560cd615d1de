#pragma once

namespace veltrano {

// The User-Agent lines of the installer's requests, as sent: the plain
// request (distribution info, proxy probe) writes a blank after the colon,
// a ranged transfer none. Anything that asks the way the installer does uses
// these.
inline constexpr char kRequestUserAgentLine[] = "User-Agent: Veltrano Downloader";
inline constexpr char kRangedRequestUserAgentLine[] = "User-Agent:Veltrano Downloader";

// libcurl's process-wide set-up (all features). Safe to call from any thread,
// any number of times: only the first call does the work.
void initHttpLibrary();

}  // namespace veltrano
