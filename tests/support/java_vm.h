#pragma once
// A Java VM inside the test process, started once with -Xcheck:jni and the
// test fixtures and the Java binding on its class path.
#include <jni.h>

#include <string>
#include <vector>

namespace tarvonio::testing {

JNIEnv* javaEnv();

// A new object of a fixture class through its no-argument constructor.
jobject newObject(JNIEnv* env, const char* className);

// The lines that LoggingObject recorded ("LEVEL|text"), and a fresh start for them.
std::vector<std::string> loggedLines(JNIEnv* env);
void resetLoggedLines(JNIEnv* env);

// Describes and clears a pending exception; returns its class name, or "" when none was pending.
std::string takePendingException(JNIEnv* env);
// The message of a Throwable.
std::string throwableMessage(JNIEnv* env, jthrowable throwable);

}  // namespace tarvonio::testing
