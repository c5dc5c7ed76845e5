// A Profile as pprof's profile.proto, gzip-compressed (profile.pb.gz), for
// `go tool pprof` and the tools that read it. One sample type,
// "samples/count"; one location per shown frame, one function per method;
// each sample carries its thread's name as the label "thread".
#ifndef TALMER_PPROF_H
#define TALMER_PPROF_H

#include <string>

#include "talmer/profile.h"

namespace talmer {

// MODE ("cpu" or "wall") is kept as the profile's comment. Empty with
// ERROR set if compression fails.
std::string pprof_gz(const Profile& profile, const std::string& mode, std::string& error);

}  // namespace talmer

#endif
