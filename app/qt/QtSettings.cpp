#include "app/qt/QtSettings.h"

#include <QDir>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace {

constexpr const char *kPortKey = "port";
constexpr const char *kAllowKey = "allow";
constexpr const char *kLogKey = "log";

// A stored integer: the store's own integer types, or text that is a decimal number.
std::optional<int> toInt32(const QVariant &value) {
  switch (value.typeId()) {
  case QMetaType::Int:
    return value.toInt();
  case QMetaType::UInt:
    // A DWORD is read as a signed number, as it was written.
    return static_cast<int>(value.toUInt());
  case QMetaType::QString:
  case QMetaType::QByteArray:
    return storedPortFromText(value.toString().toStdString());
  default:
    return std::nullopt;
  }
}

} // namespace

std::unique_ptr<Settings> openUserSettings() { return std::make_unique<QtSettings>(); }

QtSettings::QtSettings()
    : store_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                         QStringLiteral("Calvoran"))) {}

QtSettings::QtSettings(const QString &directory)
    : store_(std::make_unique<QSettings>(QDir(directory).filePath(QStringLiteral("Calvoran.conf")),
                                         QSettings::IniFormat)) {}

QtSettings::~QtSettings() = default;

std::optional<int> QtSettings::readPort() const {
  return toInt32(store_->value(QString::fromLatin1(kPortKey)));
}

void QtSettings::writePort(int port) {
  store_->setValue(QString::fromLatin1(kPortKey), port);
  store_->sync();
}

std::string QtSettings::readAllow() const {
  const QVariant value = store_->value(QString::fromLatin1(kAllowKey));
  if (value.typeId() == QMetaType::QStringList)
    return value.toStringList().join(QLatin1Char(',')).toStdString();
  return value.toString().toStdString();
}

void QtSettings::writeAllow(const std::string &list) {
  store_->setValue(QString::fromLatin1(kAllowKey), QString::fromStdString(list));
  store_->sync();
}

std::string QtSettings::readLog() const {
  return store_->value(QString::fromLatin1(kLogKey)).toString().toStdString();
}

void QtSettings::writeLog(const std::string &view) {
  store_->setValue(QString::fromLatin1(kLogKey), QString::fromStdString(view));
  store_->sync();
}

std::string QtSettings::location() const { return store_->fileName().toStdString(); }

void QtSettings::sync() { store_->sync(); }
