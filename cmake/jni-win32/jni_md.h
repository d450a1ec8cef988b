/* Machine-dependent JNI types of 32-bit Windows, for the cross build: the
   JDK on the build machine carries only its own platform's version. JNIEXPORT
   is empty because src/win32/tarvonio.def alone decides what the DLL exports. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT
#define JNIIMPORT
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
