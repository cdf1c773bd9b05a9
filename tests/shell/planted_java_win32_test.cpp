// The error report's Java version on Windows: a java.exe planted beside the
// launcher or in its current folder never runs; the version is the one of
// the Java in PATH's folders, or "not found" (tests/planted_java_win32.hpp).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "planted_java_win32.hpp"
#include "shell/error_report.hpp"

namespace {

TEST(PlantedJava, TheReportNeverAsksAPlantedJava) {
  planted_java::Layout layout;
  for (const bool on_path : {true, false}) {
    SCOPED_TRACE(on_path ? "a Java on PATH" : "no Java on PATH");
    EXPECT_TRUE(layout.run_child("PlantedJavaChild.ReportVersion", on_path));
    EXPECT_FALSE(layout.planted_ran());
  }
}

// The child: the report's Java version in the planted folders.
TEST(PlantedJavaChild, ReportVersion) {
  const auto expected = planted_java::child_expectation();
  if (!expected) GTEST_SKIP() << "runs as the child of PlantedJava.TheReportNeverAsksAPlantedJava";
  shell::JavaProbe probe;  // the process's own JAVA_HOME, PATH and PATHEXT
  probe.timeout = std::chrono::minutes(1);
  EXPECT_EQ(shell::probe_java_version(probe),
            *expected == planted_java::kNone ? "not found" : "openjdk version \"21.0.5\" 2024-10-15");
}

}  // namespace
