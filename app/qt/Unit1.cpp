#include "app/qt/Unit1.h"

#include "app/ProxyControl.h"
#include "app/Settings.h"
#include "app/qt/LinkLabel.h"
#include "app/qt/Skin.h"
#include "app/qt/Unit2.h"
#include "net/IdContext.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

namespace {

QRect rectOf(const Box &box) { return {box.x, box.y, box.width, box.height}; }

} // namespace

TfMain::TfMain(std::unique_ptr<Settings> settings, std::optional<QString> portText,
               std::optional<std::string> allowText, RouteOptions route, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      settings_(std::move(settings)) {
  setObjectName(QStringLiteral("fMain"));
  setWindowIcon(calvoranIcon());
  setFont(interfaceFont());

  // Created in tab order (log, Save, port field, About, clear), which is also the stacking
  // order: the clear button lies over the log's corner.
  mLog = new QPlainTextEdit(this);
  mLog->setObjectName(QStringLiteral("mLog"));
  mLog->setReadOnly(true);
  mLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  mLog->setFocusPolicy(Qt::StrongFocus);
  mLog->setUndoRedoEnabled(false);
  // One line per block, so the line count is the block count.
  mLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont logFont = interfaceFont();
  logFont.setFamilies(
      {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  mLog->setFont(logFont);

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
      new LinkLabel(QString::fromLatin1(kMainLinkText), QUrl(QString::fromLatin1(kMakerUrl)), this);
  sWebLabel1->setObjectName(QStringLiteral("sWebLabel1"));
  for (QPushButton *button : {btnSave, btnAbout, btnClear})
    button->setAutoDefault(false);
  setTabOrder(mLog, btnSave);
  setTabOrder(btnSave, ePort);
  setTabOrder(ePort, btnAbout);
  setTabOrder(btnAbout, btnClear);

  connect(btnSave, &QPushButton::clicked, this, &TfMain::btnSaveClick);
  connect(btnAbout, &QPushButton::clicked, this, &TfMain::btnAboutClick);
  connect(btnClear, &QPushButton::clicked, this, &TfMain::btnClearClick);

  setMinimumSize(kMainWidth, kMainHeight);
  resize(kMainWidth, kMainHeight);
  placeControls();
  if (const QScreen *screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  applyStoredSettings(ps);
  ps.OnConnect = [this](TIdContext &context) { psConnect(context); };
  ps.OnDisconnect = [this](TIdContext &context) { psDisconnect(context); };
  ps.OnRefused = [this](TIdContext &context) { psRefused(context); };

  FormCreate(portText, allowText, route);
}

TfMain::~TfMain() {
  try {
    ps.SetActive(false);
  } catch (...) {
    // Nothing is left to tell.
  }
}

void TfMain::FormCreate(const std::optional<QString> &portText,
                        const std::optional<std::string> &allowText, const RouteOptions &route) {
  setWindowTitle(QString::fromLatin1(kCaption));
  // A missing, empty or non-integer value leaves the field at "8080" and the binding at 8080.
  if (const std::optional<int> port = settings_ ? settings_->readPort() : std::nullopt) {
    ePort->setText(QString::number(*port));
    ps.Bindings()[0].Port = *port;
  }
  if (portText)
    ePort->setText(*portText);
  std::string error;
  if (!applyAllowedClients(ps, settings_.get(), allowText, error) ||
      !applyParentProxy(ps, settings_.get(), route, error)) {
    // As with a refused port: nothing is stored and the proxy stays stopped until Save, which
    // starts it with the list it holds (the stored one, or the local networks).
    appendLine(kErrorPrefix + error);
    return;
  }
  btnSave->click();
}

void TfMain::FormClose() {
  if (settings_) {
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
  FormClose();
  event->accept();
}

void TfMain::btnSaveClick() {
  saveAndStart(ps, settings_.get(), ePort->text().toStdString(),
               [this](const std::string &line) { appendLine(line); });
}

void TfMain::btnAboutClick() {
  if (fAbout_)
    fAbout_->exec();
}

void TfMain::btnClearClick() { mLog->clear(); }

void TfMain::psConnect(TIdContext &context) { PostLogLine(requestFromLine(context)); }

void TfMain::psDisconnect(TIdContext &context) { PostLogLine(disconnectedLine(context)); }

void TfMain::psRefused(TIdContext &context) { PostLogLine(refusedLine(context)); }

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

void TfMain::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  placeControls();
}

void TfMain::placeControls() {
  const MainLayout layout = mainLayout(width(), height());
  mLog->setGeometry(rectOf(layout.mLog));
  btnClear->setGeometry(rectOf(layout.btnClear));
  sLabel1->adjustSize();
  sLabel1->move(layout.sLabel1.x, layout.sLabel1.y);
  ePort->setGeometry(rectOf(layout.ePort));
  btnSave->setGeometry(rectOf(layout.btnSave));
  btnAbout->setGeometry(rectOf(layout.btnAbout));
  sWebLabel1->adjustSize();
  sWebLabel1->move(layout.sWebLabel1.x, layout.sWebLabel1.y);
}
