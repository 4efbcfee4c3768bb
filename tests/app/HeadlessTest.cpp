// The program itself without a window: start, lines on standard output, stop on a signal, exit
// status, the stored port, and the command line.
#include "AppTestSupport.h"
#include "RequestLines.h"
#include "Suites.h"
#include "TestNet.h"

#include "app/qt/QtSettings.h"
#include "tests/common/Loopback.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// The bound on every wait in this file: for the start, for each output line and for the exit.
constexpr int kWaitMs = 10000;

// The program, with a settings location of its own and no display.
class Program {
public:
  // `platform`: QT_QPA_PLATFORM as the tests run it (offscreen), or this value, empty: unset.
  explicit Program(const QString &configHome, std::optional<QString> platform = std::nullopt) {
    // Starts from the test's own environment and points the config home at the test directory;
    // dropping DISPLAY and WAYLAND_DISPLAY leaves the program with no display server to find.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // A nullopt platform keeps the inherited QT_QPA_PLATFORM, an empty one removes it, and any
    // other value replaces it.
    if (platform && platform->isEmpty())
      env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    else if (platform)
      env.insert(QStringLiteral("QT_QPA_PLATFORM"), *platform);
    process_.setProcessEnvironment(env);
  }
  // Loads `library` into the program before everything else (LD_PRELOAD).
  void preload(const QString &library) {
    // Reads the environment back from the process so the constructor's changes are kept; it must
    // be called before start to take effect.
    QProcessEnvironment env = process_.processEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), library);
    // Under AddressSanitizer, whose run-time then no longer comes first.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    // Appends to any existing options with a ":" separator, or sets the option alone when there
    // were none.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
    process_.setProcessEnvironment(env);
  }
  // A test that fails early still runs this destructor, so a running child is killed and reaped
  // instead of being left behind.
  ~Program() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kWaitMs);
    }
  }

  void start(const QStringList &arguments) {
    process_.start(QStringLiteral(CALVORAN_BINARY), arguments);
    // The result is not checked; a program that failed to start shows up as missing lines or as -1
    // from waitForExit.
    process_.waitForStarted(kWaitMs);
  }
  // Everything written to standard output so far but the listening line after each start, once
  // it holds `count` such lines (bounded wait).
  QStringList waitForLines(int count) {
    // Polls in 100 ms steps until enough lines arrive, the bound runs out, or the process has
    // ended with nothing more to read; it then returns what it has, possibly fewer than count
    // lines, so the comparison fails instead of hanging.
    QElapsedTimer clock;
    clock.start();
    while (lines().size() < count && clock.elapsed() < kWaitMs)
      if (!process_.waitForReadyRead(100) && process_.state() == QProcess::NotRunning)
        break;
    return lines();
  }
  // Sends the signal straight to the child's pid, as an outside kill would.
  void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
  // The exit status, or -1 when it did not end normally in time.
  int waitForExit() {
    // A crash or a timeout gives -1, which no exit code compared here can equal.
    if (!process_.waitForFinished(kWaitMs) || process_.exitStatus() != QProcess::NormalExit)
      return -1;
    return process_.exitCode();
  }
  QStringList lines() {
    // readAllStandardOutput drains what it returns, so everything is gathered in out_; lines() and
    // output() both read through it and neither loses what the other saw.
    out_ += process_.readAllStandardOutput();
    // "a\nb" splits into "a" and "b" and only "a" is kept, since "b" is not yet a whole line;
    // "a\n" splits into "a" and "", and the empty part is dropped.
    QStringList result = QString::fromUtf8(out_).split(QLatin1Char('\n'));
    result.removeLast(); // the part after the last line break: empty when lines are whole
    return withoutListeningLines(result);
  }
  QByteArray output() {
    out_ += process_.readAllStandardOutput();
    return out_;
  }
  // Not gathered like standard output: each call returns only what arrived since the previous one,
  // so each test reads it once.
  QByteArray errors() { return process_.readAllStandardError(); }

private:
  QProcess process_;
  QByteArray out_;
};

} // namespace

class HeadlessTest : public QObject {
  Q_OBJECT

private slots:
  // QtTest calls init before every test function and every data row, so each starts with an empty
  // settings directory.
  void init() { dir_ = std::make_unique<QTemporaryDir>(); }
  void cleanup() { dir_.reset(); }

  void runsUntilSignalled_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
  }
  // The full run: start, check the stored port, connect, see the connection and disconnection
  // lines, signal, exit 0, then check the whole output, listening line included, and that the port
  // is closed.
  void runsUntilSignalled() {
    QFETCH(int, signal);
    const int port = testnet::freePort();
    Program program(dir_->path());
    program.start({"--headless", "--port", QString::number(port)});
    // The listening line is filtered out of waitForLines, so only the start line is expected here.
    QCOMPARE(program.waitForLines(1), QStringList{"Calvoran Started"});
    // Saved before the start was tried.
    QCOMPARE(storedPort(), std::optional<int>(port));
    testnet::Client client(port);
    QVERIFY(client.connected());
    // The peer is the client's own address and port, as the program prints it.
    const QString peer = QStringLiteral("127.0.0.1:%1").arg(client.port());
    QCOMPARE(program.waitForLines(2).value(1), "Request from: " + peer);
    client.close();
    QCOMPARE(program.waitForLines(3).value(2), "Disconnected: " + peer);
    program.signal(signal);
    QCOMPARE(program.waitForExit(), 0);
    // output() is unfiltered, so the listening line for both families appears here.
    QCOMPARE(
        program.output(),
        QStringLiteral("Calvoran Started\nListening on 0.0.0.0:%1 and [::]:%1\nRequest from: %2\n"
                       "Disconnected: %2\n")
            .arg(port)
            .arg(peer)
            .toUtf8());
    // After the exit, nothing accepts connections on the port any more.
    QVERIFY(!testnet::Client(port).connected());
  }

  void storedPortIsUsed() {
    const int port = testnet::freePort();
    // The port is stored before the start and no --port is given, so the program can only have
    // taken it from the settings.
    QtSettings(dir_->path()).writePort(port);
    Program program(dir_->path());
    program.start({"--headless"});
    QCOMPARE(program.waitForLines(1), QStringList{"Calvoran Started"});
    QVERIFY(testnet::Client(port).connected());
    program.signal(SIGTERM);
    QCOMPARE(program.waitForExit(), 0);
  }

  // The saved column records whether a port passed on the command line ends up stored; only the
  // row whose port parses but cannot be bound stores it.
  void failedStartExitsWithOne_data() {
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("saved");
    QTest::newRow("refused text")
        << "abc"
        << "Invalid port number: \"abc\" is not a number (digits only, 1 to 65535)" << false;
    QTest::newRow("trailing space")
        << "9 "
        << "Invalid port number: \"9 \" is not a number (digits only, 1 to 65535)" << false;
    QTest::newRow("negative")
        << "-1"
        << "Invalid port number: \"-1\" is not a number (digits only, 1 to 65535)" << false;
    QTest::newRow("above 65535") << "65536"
                                 << "Invalid port number: 65536 is outside 1 to 65535" << false;
    QTest::newRow("port in use") << "" << kBindError << true;
  }
  void failedStartExitsWithOne() {
    QFETCH(QString, portText);
    QFETCH(QString, line);
    QFETCH(bool, saved);
    // The busy port stays held for the whole test; the empty portText row takes its number.
    testnet::BusyPort busy;
    if (portText.isEmpty())
      portText = QString::number(busy.port());
    // A different free port is stored first, so the last check can tell whether the failed value
    // replaced it.
    const int before = testnet::freePort();
    QtSettings(dir_->path()).writePort(before);
    Program program(dir_->path());
    program.start({"--headless", "--port=" + portText});
    QCOMPARE(program.waitForExit(), 1);
    // The failure line goes to standard output as the only line.
    QCOMPARE(program.output(), (line + "\n").toUtf8());
    QCOMPARE(storedPort(), std::optional<int>(saved ? portText.toInt() : before));
  }

  // A list without loopback makes the test's client an outsider, in this run and the next,
  // which finds the list stored.
  void allowedListIsSavedAndRefusesOthers() {
    const int port = testnet::freePort();
    // Two runs over one settings directory: the first gives the port and the list, the second only
    // --headless and must find both stored.
    for (const QStringList &arguments : {QStringList{"--headless", "--port", QString::number(port),
                                                     "--allow", " 198.51.100.0/24 , ::1"},
                                         QStringList{"--headless"}}) {
      Program program(dir_->path());
      program.start(arguments);
      QCOMPARE(program.waitForLines(1), QStringList{"Calvoran Started"});
      // The list is stored verbatim, blanks around the items included.
      QCOMPARE(QtSettings(dir_->path()).readAllow(), " 198.51.100.0/24 , ::1");
      // The client connects from loopback, which the list leaves out.
      net::Socket client = connectLoopback(port);
      ::send(client.fd(), "GET http://127.0.0.1:9/ HTTP/1.0\r\n\r\n", 34, MSG_NOSIGNAL);
      std::string answer;
      char buffer[4096];
      // Reads until the program closes the connection, so answer holds the whole reply.
      for (ssize_t n; (n = ::recv(client.fd(), buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
      QVERIFY2(answer.starts_with("HTTP/1.0 403 Forbidden\r\n"), answer.c_str());
      // The refusal line names the client's own port.
      QCOMPARE(program.waitForLines(2).value(1),
               QStringLiteral("Refused: 127.0.0.1:%1").arg(testnet::localPort(client.fd())));
      program.signal(SIGTERM);
      QCOMPARE(program.waitForExit(), 0);
      // Exactly two lines are left at exit, the start line and the refusal: nothing more is
      // printed.
      QCOMPARE(program.lines().size(), 2);
    }
  }

  // Errors are compared with startsWith, so some rows give only the start of the message.
  void malformedListExitsWithOne_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("bad item") << QStringList{"--headless", "--allow", "10.0.0.0/8,10.0.0.256"}
                              << QByteArray("calvoran: invalid --allow list: item 2 "
                                            "\"10.0.0.256\": \"10.0.0.256\" is not an IPv4");
    QTest::newRow("empty item with a port")
        << QStringList{"--headless", "--port", "1", "--allow=::1,"}
        << QByteArray("calvoran: invalid --allow list: item 2 is empty");
    QTest::newRow("bad prefix") << QStringList{"--headless", "--allow", "::1/200"}
                                << QByteArray("calvoran: invalid --allow list: item 1 "
                                              "\"::1/200\": the prefix length after \"/\" must "
                                              "be a number from 0 to 128\n");
    QTest::newRow("missing value") << QStringList{"--headless", "--allow"}
                                   << QByteArray("calvoran: option '--allow' requires an argument");
    QTest::newRow("unknown log view")
        << QStringList{"--headless", "--allow", "::1", "--log", "verbose"}
        << QByteArray("calvoran: invalid --log value \"verbose\": use connections, requests or "
                      "both\n");
    QTest::newRow("log view in capitals")
        << QStringList{"--headless", "--port", "1", "--log=Requests"}
        << QByteArray("calvoran: invalid --log value \"Requests\"");
    QTest::newRow("missing log view")
        << QStringList{"--headless", "--log"}
        << QByteArray("calvoran: option '--log' requires an argument");
  }
  void malformedListExitsWithOne() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);
    Program program(dir_->path());
    program.start(arguments);
    const int status = program.waitForExit();
    // Status 1 for a refused list or log view; 2 is accepted only when the last argument is an
    // option left without its value, as in the two "missing" rows.
    QVERIFY(status == 1 || (status == 2 && arguments.last().startsWith("--")));
    QCOMPARE(program.output(), QByteArray());
    const QByteArray errors = program.errors();
    QVERIFY2(errors.startsWith(error), errors.constData());
    // Nothing saved: neither the list nor the port.
    QVERIFY(!QFile::exists(QDir(dir_->path()).filePath("Calvoran.conf")));
  }

  // Where the system has no IPv6 at all, the proxy listens on IPv4 alone and says so once; an
  // IPv6 address to listen on is then not one of this machine's.
  void withoutIPv6ListensOnIPv4Alone() {
    const int port = testnet::freePort();
    Program program(dir_->path());
    // Runs with the preload under which the test expects the program to find no IPv6.
    program.preload(QStringLiteral(CALVORAN_NO_IPV6));
    program.start({"--headless", "--port", QString::number(port)});
    // The notice comes before the start line, and only once.
    QCOMPARE(
        program.waitForLines(2),
        (QStringList{"IPv6 is not available here: listening on IPv4 only.", "Calvoran Started"}));
    testnet::Client client(port);
    QVERIFY(client.connected());
    QCOMPARE(program.waitForLines(3).value(2),
             QStringLiteral("Request from: 127.0.0.1:%1").arg(client.port()));
    program.signal(SIGTERM);
    QCOMPARE(program.waitForExit(), 0);

    // A second run with the same preload asks to listen on ::1; it is refused on standard error,
    // prints nothing on standard output and stores no list.
    Program listenV6(dir_->path());
    listenV6.preload(QStringLiteral(CALVORAN_NO_IPV6));
    listenV6.start({"--headless", "--listen", "127.0.0.1,::1"});
    QCOMPARE(listenV6.waitForExit(), 1);
    QCOMPARE(listenV6.output(), QByteArray());
    QCOMPARE(listenV6.errors(), QByteArray("calvoran: invalid --listen list: item 2 \"::1\": "
                                           "not an address of this machine\n"));
    QCOMPARE(QtSettings(dir_->path()).readListen(), std::string());
  }

  // Saved and used again at the next start, as --allow is; a refused list exits with 1.
  void listenAddressesAreSavedAndRefusedAsAllowIs() {
    const int port = testnet::freePort();
    // The first run stores "::1" and the second, with only --headless, must listen there again.
    for (const QStringList &arguments :
         {QStringList{"--headless", "--port", QString::number(port), "--listen", "::1"},
          QStringList{"--headless"}}) {
      Program program(dir_->path());
      program.start(arguments);
      QCOMPARE(program.waitForLines(1), QStringList{"Calvoran Started"});
      QCOMPARE(QtSettings(dir_->path()).readListen(), std::string("::1"));
      // Only ::1 is bound, so IPv4 loopback finds nothing listening.
      QVERIFY(!testnet::Client(port, "127.0.0.1").connected());
      testnet::Client client(port, "::1");
      QVERIFY(client.connected());
      QCOMPARE(program.waitForLines(2).value(1),
               QStringLiteral("Request from: [::1]:%1").arg(client.port()));
      program.signal(SIGTERM);
      QCOMPARE(program.waitForExit(), 0);
    }
    Program refused(dir_->path());
    // The port 1 here is valid but is not stored: a refused list stops the start before anything
    // is saved.
    refused.start({"--headless", "--port", "1", "--listen", "::1,,127.0.0.1"});
    QCOMPARE(refused.waitForExit(), 1);
    QCOMPARE(refused.output(), QByteArray());
    QCOMPARE(refused.errors(), QByteArray("calvoran: invalid --listen list: item 2 is empty (two "
                                          "commas in a row, or one at an end)\n"));
    // Both values stored by the two earlier runs are left as they were.
    QCOMPARE(QtSettings(dir_->path()).readListen(), std::string("::1"));
    QCOMPARE(storedPort(), std::optional<int>(port));
  }

  // Standard output shows what the view asks for; an accepted view is saved.
  void logViewChoosesTheLines_data() {
    // {origin}, {time} and {peer} in the expected lines are filled by requestlines::matches from
    // the values that requestlines::run returns.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("stored");
    // The query of the requested URL is not shown in full in the request line.
    const QString request = "GET http://{origin}/a?\u2026 200 5 B {time}";
    // With no --log given, nothing is stored, hence the empty stored column.
    QTest::newRow("both by default")
        << QStringList() << QStringList{"Request from: {peer}", request, "Disconnected: {peer}"}
        << QString();
    QTest::newRow("requests") << QStringList{"--log", "requests"} << QStringList{request}
                              << "requests";
    QTest::newRow("connections") << QStringList{"--log=connections"}
                                 << QStringList{"Request from: {peer}", "Disconnected: {peer}"}
                                 << "connections";
  }
  void logViewChoosesTheLines() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, lines);
    QFETCH(QString, stored);
    const int port = testnet::freePort();
    Program program(dir_->path());
    // The row's arguments go after the port, so a row with none gives the default view.
    program.start(QStringList{"--headless", "--port", QString::number(port)} + arguments);
    QCOMPARE(program.waitForLines(1), QStringList{"Calvoran Started"});
    const auto values =
        requestlines::run(port, {"GET http://{origin}/a?b=c HTTP/1.1\r\n\r\n", "\r\n\r\n", 0,
                                 "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
    // The start line is put in front so the count covers it as well.
    lines.prepend("Calvoran Started");
    const QStringList got = program.waitForLines(static_cast<int>(lines.size()));
    program.signal(SIGINT);
    QCOMPARE(program.waitForExit(), 0);
    QString why;
    QVERIFY2(requestlines::matches(got, lines, values, why), qPrintable(why));
    QCOMPARE(QString::fromStdString(QtSettings(dir_->path()).readLog()), stored);
  }

  void malformedStoredListExitsWithOne() {
    // ";" does not separate items, so the stored value is one item that cannot be read.
    QtSettings(dir_->path()).writeAllow("192.168.1.0/24; 10.0.0.0/8");
    Program program(dir_->path());
    program.start({"--headless", "--port", QString::number(testnet::freePort())});
    QCOMPARE(program.waitForExit(), 1);
    QCOMPARE(program.output(), QByteArray());
    const QByteArray errors = program.errors();
    // The error names the settings file the bad value came from.
    QVERIFY2(errors.startsWith("calvoran: invalid \"allow\" value in " +
                               QDir(dir_->path()).filePath("Calvoran.conf").toUtf8() +
                               ": item 1 \"192.168.1.0/24; 10.0.0.0/8\""),
             errors.constData());
    // No port is stored even though --port was given, because the start stops at the stored list.
    QCOMPARE(storedPort(), std::nullopt);
  }

  // An empty row means QT_QPA_PLATFORM is unset, as the Program constructor handles it; the others
  // name platforms that need a display.
  void withoutDisplayRunsHeadless_data() {
    QTest::addColumn<QString>("platform");
    QTest::newRow("default platform") << "";
    QTest::newRow("X11 named") << "xcb";
    QTest::newRow("Wayland or X11 named") << "wayland;xcb";
  }
  void withoutDisplayRunsHeadless() {
    QFETCH(QString, platform);
    const int port = testnet::freePort();
    Program program(dir_->path(), platform);
    // No --headless: with no display to reach, the program falls back to running headless and says
    // so on standard error.
    program.start({"--port", QString::number(port)});
    QCOMPARE(program.waitForLines(1), QStringList{"Calvoran Started"});
    program.signal(SIGINT);
    QCOMPARE(program.waitForExit(), 0);
    QVERIFY(program.errors().contains("running headless"));
  }

  void commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("outputStart");
    QTest::addColumn<bool>("errorOutput");
    // Help and version go to standard output with status 0; a bad command line gives status 2 and
    // writes only to standard error.
    QTest::newRow("--help") << QStringList{"--help"} << 0 << QByteArray("Usage: calvoran") << false;
    QTest::newRow("-h") << QStringList{"-h"} << 0 << QByteArray("Usage: calvoran") << false;
    QTest::newRow("--version") << QStringList{"--version"} << 0 << QByteArray("calvoran 1.3\n")
                               << false;
    QTest::newRow("unknown option")
        << QStringList{"--headless", "--frobnicate"} << 2 << QByteArray() << true;
    QTest::newRow("--port without value")
        << QStringList{"--headless", "--port"} << 2 << QByteArray() << true;
  }
  void commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, outputStart);
    QFETCH(bool, errorOutput);
    Program program(dir_->path());
    program.start(arguments);
    QCOMPARE(program.waitForExit(), status);
    const QByteArray out = program.output();
    // An empty outputStart means nothing at all is expected on standard output.
    QVERIFY2(outputStart.isEmpty() ? out.isEmpty() : out.startsWith(outputStart), out.constData());
    QCOMPARE(!program.errors().isEmpty(), errorOutput);
    // Nothing was started, so nothing was saved.
    QCOMPARE(storedPort(), std::nullopt);
  }

private:
  // A fresh settings object each time, so it reads what the child process wrote to disk.
  std::optional<int> storedPort() const { return QtSettings(dir_->path()).readPort(); }

  std::unique_ptr<QTemporaryDir> dir_;
};

static const bool registered = registerSuite<HeadlessTest>("HeadlessTest");

#include "HeadlessTest.moc"
