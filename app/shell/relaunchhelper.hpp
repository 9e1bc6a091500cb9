#pragma once
// The relaunch helper: this same program started with "--relaunch-helper <pid> <program>"
// waits (at most 30 s) for the process <pid> to end and then becomes <program>. It runs the
// program by its path with an argument list of its own, never through a shell, so a path
// with blanks, quotes or "$(...)" is only a path.
#include <QString>
#include <QStringList>

#include <optional>

namespace relaunchhelper {

inline constexpr const char* kFlag = "--relaunch-helper";
inline constexpr int kWaitMs = 30000;

// The helper's arguments (after the program itself).
QStringList arguments(qint64 pid, const QString& program);

// When argv is a helper call, runs the helper: on success this process becomes the program
// and the call does not return; otherwise the exit code. None when argv is not a helper call.
std::optional<int> runIfAsked(int argc, char** argv);

}  // namespace relaunchhelper
