// The example unit of the collector stream's definition: a VM with process
// id 2144 and the description MyDescription, two threads, three methods of
// two classes. A 231-byte header line and a 472-byte message; the agent's
// formatting tests build it and talmer's parser tests read it.
#ifndef ORVIK_TESTS_SUPPORT_EXAMPLE_UNIT_H
#define ORVIK_TESTS_SUPPORT_EXAMPLE_UNIT_H

#include <string>

namespace orvik::test {

inline const std::string kExampleHeader =
    "2144 MyDescription !os.arch=x86!os.name=Windows NT!os.version=4.0!java.vm.name=Example VM!"
    "java.vm.info=native threads!java.vm.version=1.3.0!java.vm.vendor=Example Vendor!"
    "java.runtime.name=Example Runtime!java.runtime.version=1.3.0\n";

inline const std::string kExampleMessage =
    "// start_message; num threads: 2\n"
    "2\n"
    "// start_thread 007A1C30\n"
    "007A1C30\n"
    "main\n"
    "main\n"
    "system\n"
    "1\n"
    "1\n"
    "// num frames = 2\n"
    "2\n"
    "00AE4F30 27\n"
    "00AE5B04 8\n"
    "// start_thread 007A9E80\n"
    "007A9E80\n"
    "Thread-0\n"
    "main\n"
    "system\n"
    "5\n"
    "2\n"
    "// num frames = 2\n"
    "2\n"
    "00AE4F30 31\n"
    "00AE4F18 12\n"
    "// sending methods now, count=3\n"
    "3\n"
    "00AE2000 00AE4F18 run ()V\n"
    "00AE2000 00AE4F30 compute (I)I\n"
    "00AE3A00 00AE5B04 main ([Ljava/lang/String;)V\n"
    "// sending classes now, count=2\n"
    "2\n"
    "00AE2000 Worker Worker.java\n"
    "00AE3A00 Main unknown\n"
    "// end_message\n";

}  // namespace orvik::test

#endif
