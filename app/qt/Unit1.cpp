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

// The window's design size: every position below is measured from its edges.
constexpr int kClientWidth = 353;
constexpr int kClientHeight = 233;

} // namespace

TfMain::TfMain(std::unique_ptr<Settings> settings, std::optional<QString> portText,
               std::optional<std::string> allowText, QWidget *parent)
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

  btnSave = new QPushButton(QStringLiteral("Save"), this);
  btnSave->setObjectName(QStringLiteral("btnSave"));
  ePort = new QLineEdit(QString::fromLatin1(kDefaultPortText), this);
  ePort->setObjectName(QStringLiteral("ePort"));
  btnAbout = new QPushButton(QStringLiteral("About"), this);
  btnAbout->setObjectName(QStringLiteral("btnAbout"));
  btnClear = new QPushButton(QStringLiteral("x"), this);
  btnClear->setObjectName(QStringLiteral("btnClear"));
  btnClear->setToolTip(QStringLiteral("Clear the log"));
  sLabel1 = new QLabel(QStringLiteral("Listening Port:"), this);
  sLabel1->setObjectName(QStringLiteral("sLabel1"));
  sLabel1->setBuddy(ePort);
  sWebLabel1 = new LinkLabel(QStringLiteral("Calvoran, by %1").arg(QString::fromLatin1(kMakerName)),
                             QUrl(QString::fromLatin1(kMakerUrl)), this);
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

  setMinimumSize(kClientWidth, kClientHeight);
  resize(kClientWidth, kClientHeight);
  placeControls();
  if (const QScreen *screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  applyStoredSettings(ps);
  ps.OnConnect = [this](TIdContext &context) { psConnect(context); };
  ps.OnDisconnect = [this](TIdContext &context) { psDisconnect(context); };
  ps.OnRefused = [this](TIdContext &context) { psRefused(context); };

  FormCreate(portText, allowText);
}

TfMain::~TfMain() {
  try {
    ps.SetActive(false);
  } catch (...) {
    // Nothing is left to tell.
  }
}

void TfMain::FormCreate(const std::optional<QString> &portText,
                        const std::optional<std::string> &allowText) {
  setWindowTitle(QString::fromLatin1(kCaption));
  // A missing, empty or non-integer value leaves the field at "8080" and the binding at 8080.
  if (const std::optional<int> port = settings_ ? settings_->readPort() : std::nullopt) {
    ePort->setText(QString::number(*port));
    ps.Bindings()[0].Port = *port;
  }
  if (portText)
    ePort->setText(*portText);
  std::string error;
  if (!applyAllowedClients(ps, settings_.get(), allowText, error)) {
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
  // The log follows all four edges, the bottom row the left and bottom edges, and the clear
  // button the right and bottom edges.
  const int dx = width() - kClientWidth;
  const int dy = height() - kClientHeight;
  mLog->setGeometry(0, 0, 354 + dx, 166 + dy);
  btnClear->setGeometry(309 + dx, 123 + dy, 19, 17);
  sLabel1->adjustSize();
  sLabel1->move(8, 182 + dy);
  ePort->setGeometry(83, 179 + dy, 69, 21);
  btnSave->setGeometry(158, 177 + dy, 75, 25);
  btnAbout->setGeometry(245, 177 + dy, 60, 25);
  sWebLabel1->adjustSize();
  sWebLabel1->move(8, 213 + dy);
}
