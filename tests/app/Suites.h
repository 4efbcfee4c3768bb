#pragma once
// The test suites of app_tests, by name; main.cpp runs one or all of them.
#include <QObject>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

using SuiteFactory = std::function<std::unique_ptr<QObject>()>;

std::vector<std::pair<const char *, SuiteFactory>> &suites();

// Registers a suite at start-up: static const bool registered = registerSuite<T>("T");
template <class T> bool registerSuite(const char *name) {
  suites().emplace_back(name, [] { return std::make_unique<T>(); });
  return true;
}
