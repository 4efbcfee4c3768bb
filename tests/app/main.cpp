// Runs the suite named by the first argument (the rest go to QtTest), or every suite.
#include "Suites.h"

#include <QApplication>
#include <QTest>

#include <cstring>

std::vector<std::pair<const char *, SuiteFactory>> &suites() {
  static std::vector<std::pair<const char *, SuiteFactory>> all;
  return all;
}

int main(int argc, char **argv) {
  QApplication application(argc, argv);
  // Tests close windows; that must not end the application under the next test.
  QApplication::setQuitOnLastWindowClosed(false);
  const char *only = nullptr;
  if (argc > 1 && argv[1][0] != '-') {
    only = argv[1];
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  int failed = 0;
  bool found = false;
  for (auto &[name, make] : suites()) {
    if (only && std::strcmp(only, name) != 0)
      continue;
    found = true;
    std::unique_ptr<QObject> suite = make();
    failed += QTest::qExec(suite.get(), argc, argv);
  }
  if (!found) {
    qCritical("no suite named %s", only);
    return 1;
  }
  return failed == 0 ? 0 : 1;
}
