#include "app/qt/Unit1.h"

#include "app/Desktop.h"
#include "app/LogEvents.h"
#include "app/ProxyControl.h"
#include "app/Settings.h"
#include "app/qt/LinkLabel.h"
#include "app/qt/Skin.h"
#include "app/qt/Unit2.h"
#include "net/IdContext.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

namespace {

// The window's size at its first start, before the user chose one.
constexpr QSize kDefaultSize(560, 380);
// The settings value that keeps the window's size and place (Qt's saveGeometry, in Base64).
constexpr const char *kWindowPlaceKey = "window";
constexpr int kStatusRefreshMs = 1000;
// How often, and how many times, a tray that was missing at the start is looked for again.
constexpr int kTrayLookMs = 1000;
constexpr int kTrayLooks = 30;

bool isWildcard(const std::string &ip) { return ip == "0.0.0.0" || ip == "::"; }
bool isLoopback(const std::string &ip) { return ip.starts_with("127.") || ip == "::1"; }

// The first IPv4 address of an interface that is up and is not the loopback one, as another
// device on the network would reach this machine; empty when there is none.
std::string firstNetworkIPv4() {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
    return {};
  std::string found;
  for (const ifaddrs *i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto *in4 = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text))
      found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The auto-config address other devices are given: a specific address the proxy listens on,
// unless it is loopback; for a wildcard, the machine's first network address; else the first
// address it listens on (loopback then: no other device reaches it).
QString autoConfigAddress(const std::vector<TIdBinding> &bindings) {
  if (bindings.empty())
    return {};
  std::string host;
  for (const TIdBinding &binding : bindings) {
    if (isWildcard(binding.IP)) {
      if (std::string network = firstNetworkIPv4(); !network.empty()) {
        host = network;
        break;
      }
    } else if (!isLoopback(binding.IP)) {
      host = binding.IP;
      break;
    }
  }
  if (host.empty())
    host = isWildcard(bindings[0].IP) ? (bindings[0].IP == "::" ? "::1" : "127.0.0.1")
                                      : bindings[0].IP;
  if (host.find(':') != std::string::npos)
    host = "[" + host + "]";
  return QStringLiteral("http://%1:%2/proxy.pac")
      .arg(QString::fromStdString(host))
      .arg(bindings[0].Port);
}

} // namespace

TfMain::TfMain(std::unique_ptr<Settings> settings, std::optional<QString> portText,
               const StartOptions &options, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      settings_(std::move(settings)) {
  // No font of its own: the desktop's interface font, whatever its size, which the layouts
  // below size the controls for.
  setObjectName(QStringLiteral("fMain"));
  setWindowIcon(calvoranIcon());

  // Created in tab order (log, Save, port field, About, clear), which is also the stacking
  // order: the clear button lies over the log's corner.
  mLog = new QPlainTextEdit(this);
  mLog->setObjectName(QStringLiteral("mLog"));
  mLog->setReadOnly(true);
  mLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  mLog->setFocusPolicy(Qt::StrongFocus);
  mLog->setUndoRedoEnabled(false);
  // Long lines wrap at the log's width, so nothing ever scrolls sideways and every line's start
  // stays in view. A line is still one block, so the line count is the block count.
  mLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mLog->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  mLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  btnSave = new QPushButton(QString::fromLatin1(kSaveText), this);
  btnSave->setObjectName(QStringLiteral("btnSave"));
  ePort = new QLineEdit(QString::fromLatin1(kDefaultPortText), this);
  ePort->setObjectName(QStringLiteral("ePort"));
  btnAbout = new QPushButton(QString::fromLatin1(kAboutText), this);
  btnAbout->setObjectName(QStringLiteral("btnAbout"));
  btnClear = new QPushButton(QString::fromLatin1(kClearText), this);
  btnClear->setObjectName(QStringLiteral("btnClear"));
  btnClear->setToolTip(QString::fromLatin1(kClearTip));
  sLabel1 = new QLabel(QString::fromLatin1(kPortLabelText), this);
  sLabel1->setObjectName(QStringLiteral("sLabel1"));
  sLabel1->setBuddy(ePort);
  sWebLabel1 =
      new LinkLabel(QString::fromLatin1(kMainLinkText), QUrl::fromLocalFile(readmePath()), this);
  sWebLabel1->setObjectName(QStringLiteral("sWebLabel1"));
  sStatus = new QLabel(this);
  sStatus->setObjectName(QStringLiteral("sStatus"));
  sStatus->setWordWrap(true);
  sAutoConfig = new QLabel(this);
  sAutoConfig->setObjectName(QStringLiteral("sAutoConfig"));
  sAutoConfig->setTextInteractionFlags(Qt::TextSelectableByMouse);
  for (QPushButton *button : {btnSave, btnAbout, btnClear})
    button->setAutoDefault(false);
  const QFontMetrics metrics(font());
  ePort->setFixedWidth(metrics.horizontalAdvance(QStringLiteral("0000000")) + 8);
  const int clearSide = metrics.height() + 4;
  btnClear->setFixedSize(clearSide, clearSide);

  // The log takes every pixel the window gains; under it the status lines, the port row and the
  // link keep their natural heights.
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(mLog, 1);
  auto *below = new QVBoxLayout;
  below->setContentsMargins(8, 6, 8, 6);
  below->setSpacing(4);
  below->addWidget(sStatus);
  below->addWidget(sAutoConfig);
  auto *row = new QHBoxLayout;
  row->setSpacing(6);
  row->addWidget(sLabel1);
  row->addWidget(ePort);
  row->addWidget(btnSave);
  row->addWidget(btnAbout);
  row->addStretch(1);
  below->addLayout(row);
  below->addWidget(sWebLabel1);
  column->addLayout(below);
  btnClear->raise();
  mLog->installEventFilter(this);
  setTabOrder(mLog, btnSave);
  setTabOrder(btnSave, ePort);
  setTabOrder(ePort, btnAbout);
  setTabOrder(btnAbout, btnClear);

  connect(btnSave, &QPushButton::clicked, this, &TfMain::btnSaveClick);
  connect(btnAbout, &QPushButton::clicked, this, &TfMain::btnAboutClick);
  connect(btnClear, &QPushButton::clicked, this, &TfMain::btnClearClick);
  connect(ePort, &QLineEdit::textChanged, this, &TfMain::ePortChange);

  aOpen = new QAction(QStringLiteral("Open"), this);
  aOpen->setObjectName(QStringLiteral("aOpen"));
  aAutostart = new QAction(QStringLiteral("Start with login"), this);
  aAutostart->setObjectName(QStringLiteral("aAutostart"));
  aAutostart->setCheckable(true);
  aAutostart->setChecked(autostartEnabled());
  connect(aAutostart, &QAction::triggered, this, &TfMain::AutostartClick);
  aQuit = new QAction(QStringLiteral("Quit"), this);
  aQuit->setObjectName(QStringLiteral("aQuit"));
  connect(aOpen, &QAction::triggered, this, &TfMain::OpenClick);
  connect(aQuit, &QAction::triggered, this, &TfMain::QuitClick);
  buildTray();

  restoreWindowPlace();
  applyStoredSettings(ps);
  FormCreate(portText, options);

  auto *statusTimer = new QTimer(this);
  connect(statusTimer, &QTimer::timeout, this, &TfMain::refreshStatus);
  statusTimer->start(kStatusRefreshMs);
  refreshStatus();
}

TfMain::~TfMain() {
  try {
    ps.SetActive(false);
  } catch (...) {
    // Nothing is left to tell.
  }
}

void TfMain::FormCreate(const std::optional<QString> &portText, const StartOptions &options) {
  setWindowTitle(QString::fromLatin1(kCaption));
  // A missing, empty or non-integer value leaves the field at "8080" and the binding at 8080.
  if (const std::optional<int> port = settings_ ? settings_->readPort() : std::nullopt) {
    ePort->setText(QString::number(*port));
    ps.Bindings()[0].Port = *port;
  }
  if (portText)
    ePort->setText(*portText);
  std::string error;
  const LogSink log = [this](const std::string &line) { appendLine(line); };
  LogView view = LogView::Both;
  const bool accepted = applyStartOptions(ps, settings_.get(), options, view, error, log);
  assignLogEvents(ps, view, *this, &stats_);
  if (!accepted) {
    // As with a refused port: nothing is stored and the proxy stays stopped until Save, which
    // starts it with the configuration it holds (the stored one, or the defaults).
    appendLine(kErrorPrefix + error);
    return;
  }
  btnSave->click();
}

void TfMain::buildTray() {
  trayMenu_ = std::make_unique<QMenu>();
  trayMenu_->addAction(aOpen);
  trayMenu_->addAction(aAutostart);
  trayMenu_->addSeparator();
  trayMenu_->addAction(aQuit);
  // The entry may have been written or removed meanwhile (--autostart, by hand).
  connect(trayMenu_.get(), &QMenu::aboutToShow, this,
          [this] { aAutostart->setChecked(autostartEnabled()); });
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    ShowTrayIcon();
    return;
  }
  // Without a tray (a bare X server, the offscreen platform) the window is the program: closing
  // it quits, as it always did. Started with the session, the program may come before the
  // desktop's panel: the tray is looked for again for a while.
  auto *lookAgain = new QTimer(this);
  connect(lookAgain, &QTimer::timeout, this, [this, lookAgain, left = kTrayLooks]() mutable {
    if (QSystemTrayIcon::isSystemTrayAvailable())
      ShowTrayIcon();
    if (tray_ || --left == 0)
      lookAgain->deleteLater();
  });
  lookAgain->start(kTrayLookMs);
}

void TfMain::ShowTrayIcon() {
  if (tray_)
    return;
  tray_ = new QSystemTrayIcon(calvoranIcon(), this);
  tray_->setContextMenu(trayMenu_.get());
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
      OpenClick();
  });
  tray_->show();
  refreshStatus();
}

void TfMain::restoreWindowPlace() {
  resize(kDefaultSize.expandedTo(minimumSizeHint()));
  if (settings_) {
    const QByteArray kept =
        QByteArray::fromBase64(QByteArray::fromStdString(settings_->readText(kWindowPlaceKey)));
    if (!kept.isEmpty() && restoreGeometry(kept))
      return;
  }
  if (const QScreen *screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TfMain::saveWindowPlace() {
  if (settings_)
    settings_->writeText(kWindowPlaceKey, saveGeometry().toBase64().toStdString());
}

void TfMain::refreshStatus() {
  const bool listening = ps.Active();
  const ProxyStats::Figures figures = stats_.figures();
  sStatus->setText(QString::fromStdString(statusText(listening, ps.Bindings(), figures)));
  sAutoConfig->setText(listening ? QStringLiteral("Proxy auto-config for other devices: ") +
                                       autoConfigAddress(ps.Bindings())
                                 : QString());
  if (tray_)
    tray_->setToolTip(QString::fromStdString(trayTipText(
        listening, ps.Bindings().empty() ? 0 : ps.Bindings()[0].Port, figures.clientsNow)));
}

void TfMain::ePortChange() {
  std::string why;
  const bool valid = portFromText(ePort->text().toStdString(), why).has_value();
  ePort->setToolTip(valid ? QString() : QString::fromStdString(why));
  ePort->setProperty("invalid", !valid);
  // The style sheet's rule for the property takes effect only once the style is applied again.
  ePort->style()->unpolish(ePort);
  ePort->style()->polish(ePort);
}

void TfMain::AutostartClick(bool on) {
  std::string error;
  if (!setAutostart(on, error)) {
    appendLine(kErrorPrefix + error);
    aAutostart->setChecked(!on);
  }
}

void TfMain::OpenClick() {
  showNormal();
  raise();
  activateWindow();
}

void TfMain::QuitClick() {
  quitting_ = true;
  if (isVisible())
    close();
  FormClose();
  QCoreApplication::quit();
}

void TfMain::FormClose() {
  if (settings_) {
    saveWindowPlace();
    settings_->sync();
    settings_.reset();
  }
  try {
    ps.SetActive(false);
  } catch (...) {
    // The program ends either way.
  }
}

void TfMain::closeEvent(QCloseEvent *event) {
  if (tray_ && !quitting_) {
    // The proxy goes on in the tray; its menu quits.
    saveWindowPlace();
    hide();
    event->ignore();
    if (!toldAboutTray_) {
      toldAboutTray_ = true;
      tray_->showMessage(QString::fromLatin1(kCaption),
                         QStringLiteral("Calvoran goes on running here. Quit it from this menu."),
                         calvoranIcon());
    }
    return;
  }
  FormClose();
  event->accept();
}

void TfMain::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  // Minimized with a tray: out of the task bar and into the tray, after the change is done.
  if (tray_ && event->type() == QEvent::WindowStateChange && isMinimized())
    QTimer::singleShot(0, this, [this] {
      if (isMinimized())
        hide();
    });
}

void TfMain::btnSaveClick() {
  saveAndStart(ps, settings_.get(), ePort->text().toStdString(),
               [this](const std::string &line) { appendLine(line); });
  refreshStatus();
}

void TfMain::btnAboutClick() {
  if (fAbout_)
    fAbout_->exec();
}

void TfMain::btnClearClick() { mLog->clear(); }

void TfMain::psConnect(TIdContext &context) { PostLogLine(requestFromLine(context)); }

void TfMain::psDisconnect(TIdContext &context) { PostLogLine(disconnectedLine(context)); }

void TfMain::psRefused(TIdContext &context) { PostLogLine(refusedLine(context)); }

void TfMain::psRequestDone(TIdContext &, const TIdRequestDone &request) {
  PostLogLine(requestDoneLine(request));
}

void TfMain::PostLogLine(std::string line) {
  // One queued call per batch: a burst of lines costs the event loop one event, and the queue
  // keeps its own bound.
  if (logQueue_.push(std::move(line)))
    QMetaObject::invokeMethod(this, &TfMain::LogLineMessage, Qt::QueuedConnection);
}

int TfMain::logLineCount() const {
  // A fresh or cleared document still has its one empty block.
  return mLog->document()->isEmpty() ? 0 : mLog->blockCount();
}

void TfMain::LogLineMessage() {
  if (lastLogRefresh_.isValid() && lastLogRefresh_.elapsed() < kLogRefreshMs) {
    // The queue keeps what arrives until then; pushes meanwhile post nothing, since it is not
    // empty.
    QTimer::singleShot(kLogRefreshMs - static_cast<int>(lastLogRefresh_.elapsed()), this,
                       &TfMain::LogLineMessage);
    return;
  }
  lastLogRefresh_.start();
  LogQueue::Batch batch = logQueue_.take();
  if (batch.total == 0)
    return;
  const AppendPlan plan = planAppend(static_cast<std::uint64_t>(logLineCount()), batch.total);
  // batch.lines holds the batch's newest lines; the planned first kept line is among them.
  const std::uint64_t firstHeld = batch.total - batch.lines.size();
  QStringList kept;
  for (std::uint64_t i = std::max(plan.firstKept, firstHeld); i < batch.total; ++i)
    kept.append(QString::fromStdString(batch.lines[static_cast<std::size_t>(i - firstHeld)]));
  if (plan.clear)
    mLog->clear();
  if (!kept.isEmpty())
    mLog->appendPlainText(kept.join(QLatin1Char('\n')));
}

void TfMain::appendLine(const std::string &line) {
  mLog->appendPlainText(QString::fromStdString(line));
}

bool TfMain::eventFilter(QObject *watched, QEvent *event) {
  if (watched == mLog && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
    placeClearButton();
  return QWidget::eventFilter(watched, event);
}

void TfMain::placeClearButton() {
  const QRect log = mLog->geometry();
  const QScrollBar *bar = mLog->verticalScrollBar();
  const int right = log.right() - 8 - (bar ? bar->sizeHint().width() : 0);
  btnClear->move(right - btnClear->width(), log.bottom() - 8 - btnClear->height());
}
