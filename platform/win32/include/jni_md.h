/* Machine-dependent JNI definitions for 32-bit Windows (mingw-w64 i686).
   The JDK's jni.h includes this file; it supplies the three integer types
   whose width depends on the platform and the linkage and calling-convention
   macros that an old VM expects of an -Xrun library. */
#ifndef ORVIK_WIN32_JNI_MD_H
#define ORVIK_WIN32_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
/* JNI entry points use the callee-cleans convention on 32-bit Windows. */
#define JNICALL __stdcall

/* jint is 32 bits wide; the Win32 VMs of that generation declare it long. */
typedef long jint;
typedef long long jlong; /* __int64 with Microsoft's compiler */
typedef signed char jbyte;

#endif
