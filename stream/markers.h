// The stream's fixed texts: the comment lines that open each part of a unit
// and the end marker. The agent writes them (stream_format.cpp) and talmer's
// parser matches them; this header holds nothing else, so talmer takes it
// without the agent. Each comment is followed by its number and a line feed.
#ifndef ORVIK_STREAM_MARKERS_H
#define ORVIK_STREAM_MARKERS_H

namespace orvik::markers {

inline constexpr char kMessageStart[] = "// start_message; num threads: ";
inline constexpr char kThreadStart[] = "// start_thread ";
inline constexpr char kNumFrames[] = "// num frames = ";
inline constexpr char kMethodsCount[] = "// sending methods now, count=";
inline constexpr char kClassesCount[] = "// sending classes now, count=";
inline constexpr char kEndMessage[] = "// end_message";  // the unit's last line, without its line feed
inline constexpr char kEndMarker[] = "/*done*/";         // after the last unit, no line feed

}  // namespace orvik::markers

#endif
