#include "app/Settings.h"

#include <QDir>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <limits>

namespace {

constexpr const char *kPortKey = "port";
constexpr const char *kAllowKey = "allow";

// A stored integer: the store's own integer types (a registry DWORD), or text that is a decimal
// number (an INI file holds text only).
std::optional<int> toInt32(const QVariant &value) {
  switch (value.typeId()) {
  case QMetaType::Int:
    return value.toInt();
  case QMetaType::UInt:
    // A DWORD is read as a signed number, as it was written.
    return static_cast<int>(value.toUInt());
  case QMetaType::QString:
  case QMetaType::QByteArray: {
    bool ok = false;
    const qlonglong number = value.toString().toLongLong(&ok, 10);
    if (!ok || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(number);
  }
  default:
    return std::nullopt;
  }
}

} // namespace

Settings::Settings()
#ifdef Q_OS_WIN
    // The organisation-only constructor would add an "OrganizationDefaults" key on Windows.
    : store_(std::make_unique<QSettings>(QStringLiteral("HKEY_CURRENT_USER\\Software\\Calvoran"),
                                         QSettings::NativeFormat))
#else
    : store_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                         QStringLiteral("Calvoran")))
#endif
{
}

Settings::Settings(const QString &directory)
    : store_(std::make_unique<QSettings>(QDir(directory).filePath(QStringLiteral("Calvoran.conf")),
                                         QSettings::IniFormat)) {}

Settings::~Settings() = default;

std::optional<int> Settings::readPort() const {
  return toInt32(store_->value(QString::fromLatin1(kPortKey)));
}

void Settings::writePort(int port) {
  store_->setValue(QString::fromLatin1(kPortKey), port);
  store_->sync();
}

std::string Settings::readAllow() const {
  const QVariant value = store_->value(QString::fromLatin1(kAllowKey));
  if (value.typeId() == QMetaType::QStringList)
    return value.toStringList().join(QLatin1Char(',')).toStdString();
  return value.toString().toStdString();
}

void Settings::writeAllow(const std::string &list) {
  store_->setValue(QString::fromLatin1(kAllowKey), QString::fromStdString(list));
  store_->sync();
}

std::string Settings::location() const { return store_->fileName().toStdString(); }

void Settings::sync() { store_->sync(); }
