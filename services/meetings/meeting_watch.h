#pragma once
// Which record streams count as another program using a microphone: not ours, not the
// server's own, not on the monitor of an output, and with a name to show.
#include <optional>
#include <string>

#include "services/audio/audio_capture.h"

namespace vesko::meetings {

// The program's name as people see it ("application.name", else its binary); none when
// the stream does not count. ownPid: this process's id, whose streams never count.
std::optional<std::string> countingProgram(const capture::RecordStreamInfo& stream, const std::string& ownPid);

}  // namespace vesko::meetings
