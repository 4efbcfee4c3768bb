#include "app/qt/QtSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace {

constexpr const char *kPortKey = "port";

// The file may hold a parent proxy's password: readable and writable by its owner only. Before
// a write, a missing file is made empty with these permissions (QSettings' saves replace the
// file by one with the old one's permissions, so the password is never in a wider file); one
// that is wider is tightened.
void restrictToOwner(const QString &fileName, bool create) {
  constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  if (!QFileInfo::exists(fileName)) {
    if (!create)
      return;
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
      return;
    file.setPermissions(kOwnerOnly);
    return;
  }
  QFile file(fileName);
  if ((file.permissions() & ~(kOwnerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser)) != 0)
    file.setPermissions(kOwnerOnly);
}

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
                                         QStringLiteral("Calvoran"))) {
  restrictToOwner(store_->fileName(), false);
}

QtSettings::QtSettings(const QString &directory)
    : store_(std::make_unique<QSettings>(QDir(directory).filePath(QStringLiteral("Calvoran.conf")),
                                         QSettings::IniFormat)) {
  restrictToOwner(store_->fileName(), false);
}

QtSettings::~QtSettings() = default;

std::optional<int> QtSettings::readPort() const {
  return toInt32(store_->value(QString::fromLatin1(kPortKey)));
}

void QtSettings::writePort(int port) {
  restrictToOwner(store_->fileName(), true);
  store_->setValue(QString::fromLatin1(kPortKey), port);
  store_->sync();
}

// A comma-separated list written by hand into the INI file without quotes reads as a
// QStringList.
std::string QtSettings::readText(const char *name) const {
  const QVariant value = store_->value(QString::fromLatin1(name));
  if (value.typeId() == QMetaType::QStringList)
    return value.toStringList().join(QLatin1Char(',')).toStdString();
  return value.toString().toStdString();
}

void QtSettings::writeText(const char *name, const std::string &text) {
  restrictToOwner(store_->fileName(), true);
  store_->setValue(QString::fromLatin1(name), QString::fromStdString(text));
  store_->sync();
}

std::string QtSettings::location() const { return store_->fileName().toStdString(); }

void QtSettings::sync() { store_->sync(); }
