/* Machine-dependent JNI types of Windows, 32- and 64-bit, for the cross builds: the
   JDK on the build machine carries only its own platform's version. JNIEXPORT
   is empty because the export tables in src/win32/ alone decide what each DLL
   exports. jint is long: 32 bits on both, as Windows keeps long at 32 bits. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT
#define JNIIMPORT
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
