// The main window: start-up, Save, the stored port, the log lines and their limit, the layout,
// its kept size and place.
#include "AppTestSupport.h"
#include "RequestLines.h"
#include "Suites.h"
#include "TestNet.h"

#include "app/ProxyControl.h"
#include "app/qt/LinkLabel.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Whether the proxy could bind this port now (it sets SO_REUSEADDR, so TIME_WAIT is no obstacle).
bool bindable(int port) {
  net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(s.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

// The line a start on this port gives: 8080 may be taken on the machine running the tests.
QString startLine(int port) {
  return bindable(port) ? QString::fromLatin1(kStartedLine) : kBindError;
}

// Posts lines "<prefix> <i>" for i in [from, from + count) from another thread, all before the
// window handles any of them, so they reach it as one batch.
void postBatch(TfMain &window, const QString &prefix, int from, int count) {
  std::thread([&] {
    for (int i = from; i < from + count; ++i)
      window.PostLogLine(QStringLiteral("%1 %2").arg(prefix).arg(i).toStdString());
  }).join();
}

} // namespace

class TfMainTest : public QObject {
  Q_OBJECT

private slots:
  void init() { dir_ = std::make_unique<SettingsDir>(); }
  void cleanup() { dir_.reset(); }

  void firstStartStoresTheDefaultPort_data() {
    QTest::addColumn<QByteArray>("storeFile");
    QTest::newRow("no store") << QByteArray();
    QTest::newRow("no port value") << QByteArray("[General]\nother=1\n");
    QTest::newRow("empty value") << QByteArray("[General]\nport=\n");
    QTest::newRow("text value") << QByteArray("[General]\nport=abc\n");
    QTest::newRow("number and text") << QByteArray("[General]\nport=80a\n");
    QTest::newRow("beyond 32 bits") << QByteArray("[General]\nport=4294975376\n");
  }
  void firstStartStoresTheDefaultPort() {
    QFETCH(QByteArray, storeFile);
    if (!storeFile.isEmpty())
      dir_->writeRaw(storeFile);
    auto window = dir_->openWindow();
    QCOMPARE(window->ePort->text(), QStringLiteral("8080"));
    // 8080 may be taken on the machine running the tests, even between a check and the start.
    const QStringList lines = logLines(*window);
    QCOMPARE(lines.size(), 1);
    if (lines[0] == QString::fromLatin1(kStartedLine))
      QCOMPARE(window->ps.Bindings()[0].Port, 8080);
    else
      QCOMPARE(lines[0], kBindError);
    QCOMPARE(dir_->storedPort(), std::optional<int>(8080));
  }

  void storedPortIsUsedAtStart_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("line");
    QTest::newRow("free port") << testnet::freePort() << QString::fromLatin1(kStartedLine);
    QTest::newRow("negative") << -5
                              << QStringLiteral("Invalid port number: \"-5\" is not a number "
                                                "(digits only, 1 to 65535)");
  }
  void storedPortIsUsedAtStart() {
    QFETCH(int, stored);
    QFETCH(QString, line);
    dir_->storePort(stored);
    auto window = dir_->openWindow();
    QCOMPARE(window->ePort->text(), QString::number(stored));
    QCOMPARE(logLines(*window), QStringList{line});
    QCOMPARE(window->ps.Active(), stored >= 0);
    if (stored >= 0)
      QVERIFY(testnet::Client(stored).connected());
  }

  // The store's file is a directory here: nothing can be read or written, and nobody is told.
  void unusableStoreIsIgnored() {
    QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("Calvoran.conf")));
    const int port = testnet::freePort();
    auto window = dir_->openWindow(QString::number(port));
    QCOMPARE(logLines(*window), QStringList{kStartedLine});
    QVERIFY(testnet::Client(port).connected());
  }

  void saveMovesTheProxyToTheNewPort() {
    const int oldPort = testnet::freePort();
    const int newPort = testnet::freePort();
    dir_->storePort(oldPort);
    auto window = dir_->openWindow();
    window->ePort->setText(QString::number(newPort));
    QTest::mouseClick(window->btnSave, Qt::LeftButton);
    QCOMPARE(logLines(*window), (QStringList{kStartedLine, kStoppedLine, kStartedLine}));
    QCOMPARE(dir_->storedPort(), std::optional<int>(newPort));
    QVERIFY(testnet::Client(newPort).connected());
    QVERIFY(!testnet::Client(oldPort).connected());
  }

  void refusedPortTextsChangeNothing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("why");
    const QString notNumber = QStringLiteral("\"%1\" is not a number (digits only, 1 to 65535)");
    QTest::newRow("letters") << "abc" << notNumber.arg("abc");
    QTest::newRow("empty") << ""
                           << "the field is empty (digits only, 1 to 65535)";
    QTest::newRow("negative") << "-1" << notNumber.arg("-1");
    QTest::newRow("plus sign") << "+8080" << notNumber.arg("+8080");
    QTest::newRow("leading space") << " 8080" << notNumber.arg(" 8080");
    QTest::newRow("trailing space") << "8080 " << notNumber.arg("8080 ");
    QTest::newRow("number and letter") << "80a" << notNumber.arg("80a");
    QTest::newRow("hexadecimal") << "0x1F90" << notNumber.arg("0x1F90");
    QTest::newRow("dollar hexadecimal") << "$1F90" << notNumber.arg("$1F90");
    QTest::newRow("space inside") << "80 80" << notNumber.arg("80 80");
    QTest::newRow("zero") << "0"
                          << "0 is outside 1 to 65535";
    QTest::newRow("above 65535") << "65536"
                                 << "65536 is outside 1 to 65535";
    QTest::newRow("digits run together") << "808028080"
                                         << "808028080 is outside 1 to 65535";
    QTest::newRow("beyond 64 bits") << "99999999999999999999999"
                                    << "99999999999999999999999 is outside 1 to 65535";
  }
  void refusedPortTextsChangeNothing() {
    QFETCH(QString, text);
    QFETCH(QString, why);
    const int port = testnet::freePort();
    dir_->storePort(port);
    auto window = dir_->openWindow();
    window->ePort->setText(text);
    QTest::mouseClick(window->btnSave, Qt::LeftButton);
    QCOMPARE(logLines(*window),
             (QStringList{kStartedLine, QStringLiteral("Invalid port number: %1; still listening "
                                                       "on port %2")
                                            .arg(why)
                                            .arg(port)}));
    QCOMPARE(dir_->storedPort(), std::optional<int>(port));
    QVERIFY(window->ps.Active());
    QVERIFY(testnet::Client(port).connected());
  }

  void acceptedPortTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    const int p = testnet::freePort();
    QTest::newRow("digits") << QString::number(p) << p;
    QTest::newRow("leading zeros") << QStringLiteral("00%1").arg(p) << p;
    QTest::newRow("8080") << "8080" << 8080;
  }
  void acceptedPortTexts() {
    QFETCH(QString, text);
    QFETCH(int, port);
    dir_->storePort(testnet::freePort());
    auto window = dir_->openWindow();
    const QString expected = startLine(port);
    window->ePort->setText(text);
    QTest::mouseClick(window->btnSave, Qt::LeftButton);
    QCOMPARE(logLines(*window), (QStringList{kStartedLine, kStoppedLine, expected}));
    QCOMPARE(dir_->storedPort(), std::optional<int>(port));
    if (expected == QLatin1String(kStartedLine)) {
      QCOMPARE(allLogLines(*window).last(),
               QStringLiteral("Listening on 0.0.0.0:%1 and [::]:%1").arg(port));
      QVERIFY(testnet::Client(port).connected());
    }
  }

  // Save with the port the proxy has: nothing stops, a connected client stays connected.
  void unchangedPortRestartsNothing() {
    const int port = testnet::freePort();
    dir_->storePort(port);
    auto window = dir_->openWindow();
    testnet::Client client(port);
    QVERIFY(client.connected());
    const QString connected = QStringLiteral("Request from: 127.0.0.1:%1").arg(client.port());
    QTRY_COMPARE(logLines(*window), (QStringList{kStartedLine, connected}));
    QTest::mouseClick(window->btnSave, Qt::LeftButton);
    // A stop would have ended the client's connection, and its line would be queued by now.
    QTest::qWait(200);
    QCOMPARE(logLines(*window),
             (QStringList{kStartedLine, connected,
                          QStringLiteral("%1 0.0.0.0:%2 and [::]:%2")
                              .arg(QString::fromLatin1(kUnchangedPortPrefix).trimmed())
                              .arg(port)}));
    QVERIFY(window->ps.Active());
  }

  void unbindablePortIsSavedAndReported_data() {
    QTest::addColumn<bool>("inUse");
    QTest::addColumn<int>("port");
    QTest::newRow("in use") << true << 0;
  }
  void unbindablePortIsSavedAndReported() {
    QFETCH(bool, inUse);
    QFETCH(int, port);
    testnet::BusyPort busy;
    if (inUse)
      port = busy.port();
    const int oldPort = testnet::freePort();
    dir_->storePort(oldPort);
    {
      auto window = dir_->openWindow();
      window->ePort->setText(QString::number(port));
      QTest::mouseClick(window->btnSave, Qt::LeftButton);
      QCOMPARE(logLines(*window), (QStringList{kStartedLine, kStoppedLine, kBindError}));
      QVERIFY(!window->ps.Active());
      QVERIFY(!testnet::Client(oldPort).connected());
    }
    QCOMPARE(dir_->storedPort(), std::optional<int>(port));
    // The next start shows the saved port and fails the same way.
    auto window = dir_->openWindow();
    QCOMPARE(window->ePort->text(), QString::number(port));
    QCOMPARE(logLines(*window), QStringList{kBindError});
  }

  // Both families are listened on by default; an IPv6 address is written in brackets.
  void connectionLinesNameTheClient_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("peer");
    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.1:%1";
    QTest::newRow("IPv6") << "::1"
                          << "[::1]:%1";
  }
  void connectionLinesNameTheClient() {
    QFETCH(QString, address);
    QFETCH(QString, peer);
    if (address == "::1" && !testnet::hasIPv6Loopback())
      QSKIP("no IPv6 loopback (::1) on this machine");
    const int port = testnet::freePort();
    dir_->storePort(port);
    auto window = dir_->openWindow();
    testnet::Client client(port, address.toStdString());
    QVERIFY(client.connected());
    peer = peer.arg(client.port());
    QTRY_COMPARE(logLines(*window).size(), 2);
    client.close();
    QTRY_COMPARE(logLines(*window).size(), 3);
    QCOMPARE(logLines(*window),
             (QStringList{kStartedLine, "Request from: " + peer, "Disconnected: " + peer}));
  }

  // Each request's line comes between its client's two connection lines, from origins of the
  // test's own; a refused client has its one line.
  void requestLinesDescribeEachRequest_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("marker");
    QTest::addColumn<int>("body");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("allow");
    QTest::addColumn<QStringList>("lines");
    const QByteArray hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    auto around = [](const QString &line) {
      return QStringList{"Request from: {peer}", line, "Disconnected: {peer}"};
    };
    QTest::newRow("GET") << QByteArray("GET http://{origin}/news HTTP/1.1\r\n\r\n")
                         << QByteArray("\r\n\r\n") << 0 << hello << QString()
                         << around("GET http://{origin}/news 200 5 B {time}");
    QTest::newRow("GET with a query")
        << QByteArray("GET http://{origin}/news?id=7&token=secret HTTP/1.1\r\n\r\n")
        << QByteArray("\r\n\r\n") << 0 << hello << QString()
        << around("GET http://{origin}/news?\u2026 200 5 B {time}");
    QTest::newRow("PUT with a body")
        << QByteArray("PUT http://{origin}/dav/a.iso HTTP/1.1\r\nContent-Length: 2500\r\n\r\n" +
                      QByteArray(2500, 'x'))
        << QByteArray("\r\n\r\n") << 2500
        << QByteArray("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n") << QString()
        << around("PUT http://{origin}/dav/a.iso 201 0 B {time} (2.5 KB sent)");
    QTest::newRow("HEAD") << QByteArray("HEAD http://{origin}/ HTTP/1.1\r\n\r\n")
                          << QByteArray("\r\n\r\n") << 0
                          << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 48200\r\n\r\n")
                          << QString() << around("HEAD http://{origin}/ 200 0 B {time}");
    QTest::newRow("404") << QByteArray("GET http://{origin}/gone HTTP/1.0\r\n\r\n")
                         << QByteArray("\r\n\r\n") << 0
                         << QByteArray("HTTP/1.0 404 Not Found\r\n\r\n" + QByteArray(48200, 'n'))
                         << QString() << around("GET http://{origin}/gone 404 48.2 KB {time}");
    QTest::newRow("502") << QByteArray("GET http://{closed}/ HTTP/1.1\r\n\r\n")
                         << QByteArray("\r\n\r\n") << 0 << QByteArray() << QString()
                         << around(
                                "GET http://{closed}/ 502 could not connect: Connection refused");
    QTest::newRow("tunnel") << QByteArray("CONNECT {origin} HTTP/1.1\r\n\r\nhello")
                            << QByteArray("hello") << 0 << QByteArray(1500, 'w') << QString()
                            << around("CONNECT {origin} 1.5 KB in, 5 B out, {time}");
    QTest::newRow("refused client")
        << QByteArray("GET http://{origin}/ HTTP/1.1\r\n\r\n") << QByteArray("\r\n\r\n") << 0
        << hello << "192.0.2.1" << QStringList{"Refused: {peer}"};
  }
  void requestLinesDescribeEachRequest() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, marker);
    QFETCH(int, body);
    QFETCH(QByteArray, answer);
    QFETCH(QString, allow);
    QFETCH(QStringList, lines);
    const int port = testnet::freePort();
    dir_->storePort(port);
    auto window = dir_->openWindow(
        std::nullopt, allow.isEmpty() ? std::nullopt : std::optional(allow.toStdString()));
    const auto values = requestlines::run(port, {request, marker, body, answer});
    lines.prepend(kStartedLine);
    QTRY_COMPARE(logLines(*window).size(), lines.size());
    QString why;
    QVERIFY2(requestlines::matches(logLines(*window), lines, values, why), qPrintable(why));
  }

  // Loopback is left out of these lists, so the test's client is an outsider.
  void allowedClientsComeFromTheStoreOrTheOption_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<std::optional<std::string>>("option");
    QTest::addColumn<bool>("served");
    QTest::addColumn<QString>("storedAfter");
    QTest::newRow("nothing stored")
        << QString() << std::optional<std::string>() << true << QString();
    QTest::newRow("stored list") << "198.51.100.0/24" << std::optional<std::string>() << false
                                 << "198.51.100.0/24";
    QTest::newRow("option replaces it")
        << "198.51.100.0/24" << std::optional<std::string>("127.0.0.1, ::1") << true
        << "127.0.0.1, ::1";
    QTest::newRow("option narrows the default")
        << QString() << std::optional<std::string>("::1") << false << "::1";
    QTest::newRow("empty option is the default")
        << "198.51.100.0/24" << std::optional<std::string>("") << true << "";
  }
  void allowedClientsComeFromTheStoreOrTheOption() {
    QFETCH(QString, stored);
    QFETCH(std::optional<std::string>, option);
    QFETCH(bool, served);
    QFETCH(QString, storedAfter);
    const int port = testnet::freePort();
    dir_->storePort(port);
    if (!stored.isEmpty())
      dir_->storeAllow(stored.toStdString());
    auto window = dir_->openWindow(std::nullopt, option);
    QCOMPARE(dir_->storedAllow(), storedAfter.toStdString());
    testnet::Client client(port);
    QVERIFY(client.connected());
    const QString peer = QStringLiteral("127.0.0.1:%1").arg(client.port());
    if (served) {
      QTRY_COMPARE(logLines(*window), (QStringList{kStartedLine, "Request from: " + peer}));
    } else {
      QTRY_COMPARE(logLines(*window), (QStringList{kStartedLine, "Refused: " + peer}));
      // Nothing follows: a refused client has no "Disconnected:" line.
      client.close();
      QTest::qWait(100);
      QCOMPARE(logLines(*window).size(), 2);
    }
  }

  // An INI value with commas and no quotes reads as a list of texts.
  void storedListReadsAsWritten_data() {
    QTest::addColumn<QByteArray>("storeFile");
    QTest::addColumn<QString>("list");
    QTest::newRow("no value") << QByteArray("[General]\nport=1\n") << "";
    QTest::newRow("empty value") << QByteArray("[General]\nallow=\n") << "";
    QTest::newRow("one item") << QByteArray("[General]\nallow=::1\n") << "::1";
    QTest::newRow("quoted") << QByteArray("[General]\nallow=\"::1, 10.0.0.0/8\"\n")
                            << "::1, 10.0.0.0/8";
    QTest::newRow("unquoted") << QByteArray("[General]\nallow=::1, 10.0.0.0/8\n")
                              << "::1,10.0.0.0/8";
  }
  void storedListReadsAsWritten() {
    QFETCH(QByteArray, storeFile);
    QFETCH(QString, list);
    dir_->writeRaw(storeFile);
    QCOMPARE(QString::fromStdString(dir_->storedAllow()), list);
    dir_->storeAllow(" 127.0.0.1 ,::1");
    QCOMPARE(dir_->storedAllow(), " 127.0.0.1 ,::1");
  }

  void malformedListsStartNothing_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<std::optional<std::string>>("option");
    QTest::addColumn<std::optional<std::string>>("log");
    QTest::addColumn<QString>("line");
    QTest::newRow("malformed option")
        << "198.51.100.0/24" << std::optional<std::string>("10.0.0.0/8, 10.1")
        << std::optional<std::string>()
        << "Error: invalid --allow list: item 2 \"10.1\": \"10.1\" is not an IPv4 or IPv6 "
           "address (a list holds addresses, CIDR blocks such as 192.168.1.0/24, or \"all\")";
    QTest::newRow("malformed stored value")
        << "10.0.0.0/40" << std::optional<std::string>() << std::optional<std::string>()
        << "Error: invalid \"allow\" value in {file}: item 1 \"10.0.0.0/40\": the prefix "
           "length after \"/\" must be a number from 0 to 32; correct it, or replace it with "
           "--allow";
    // A good list is not saved either when the log view is wrong.
    QTest::newRow("malformed log view")
        << "198.51.100.0/24" << std::optional<std::string>("127.0.0.1")
        << std::optional<std::string>("all")
        << "Error: invalid --log value \"all\": use connections, requests or both";
  }
  void malformedListsStartNothing() {
    QFETCH(QString, stored);
    QFETCH(std::optional<std::string>, option);
    QFETCH(std::optional<std::string>, log);
    QFETCH(QString, line);
    const int port = testnet::freePort();
    dir_->storePort(port);
    dir_->storeAllow(stored.toStdString());
    auto window = dir_->openWindow(QString::number(testnet::freePort()), option, log);
    line.replace(QStringLiteral("{file}"), QDir(dir_->path()).filePath("Calvoran.conf"));
    QCOMPARE(logLines(*window), QStringList{line});
    QVERIFY(!window->ps.Active());
    QCOMPARE(dir_->storedAllow(), stored.toStdString());
    QCOMPARE(dir_->storedPort(), std::optional<int>(port));
    QCOMPARE(QtSettings(dir_->path()).readLog(), "");
  }

  // The lines the restart closes are posted while Save runs, so they come after its own lines.
  void restartShowsDisconnectionsAfterItsOwnLines() {
    const int port = testnet::freePort();
    dir_->storePort(port);
    auto window = dir_->openWindow();
    // One after the other, so their first lines come in a known order.
    testnet::Client first(port);
    QVERIFY(first.connected());
    QTRY_COMPARE(logLines(*window).size(), 2);
    testnet::Client second(port);
    QVERIFY(second.connected());
    QTRY_COMPARE(logLines(*window).size(), 3);
    window->ePort->setText(QString::number(testnet::freePort()));
    QTest::mouseClick(window->btnSave, Qt::LeftButton);
    QTRY_COMPARE(logLines(*window).size(), 7);
    const QStringList lines = logLines(*window);
    QCOMPARE(lines.mid(0, 5),
             (QStringList{kStartedLine, "Request from: 127.0.0.1:" + QString::number(first.port()),
                          "Request from: 127.0.0.1:" + QString::number(second.port()), kStoppedLine,
                          kStartedLine}));
    // The two connections end in either order.
    QStringList ends = lines.mid(5);
    ends.sort();
    QStringList expected{"Disconnected: 127.0.0.1:" + QString::number(first.port()),
                         "Disconnected: 127.0.0.1:" + QString::number(second.port())};
    expected.sort();
    QCOMPARE(ends, expected);
  }

  void postedLinesKeepTheirOrder() {
    const int port = testnet::freePort();
    dir_->storePort(port);
    auto window = dir_->openWindow();
    window->btnClear->click();
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&window, t] {
        for (int i = 0; i < kEach; ++i)
          window->PostLogLine("t" + std::to_string(t) + " " + std::to_string(i));
      });
    // The window handles lines while they are still coming.
    QTRY_COMPARE_WITH_TIMEOUT(window->logLineCount(), kThreads * kEach, 20000);
    for (auto &thread : threads)
      thread.join();
    std::vector<int> next(kThreads, 0);
    for (const QString &line : logLines(*window)) {
      const QStringList parts = line.mid(1).split(QLatin1Char(' '));
      const int t = parts[0].toInt();
      QCOMPARE(parts[1].toInt(), next[static_cast<std::size_t>(t)]++);
    }
  }

  // Starting from `initial` posted lines (plus one line the window writes itself when
  // `ownLine`), `posted` more lines arrive in one batch.
  void logLimitEmptiesTheLog_data() {
    QTest::addColumn<int>("initial");
    QTest::addColumn<bool>("ownLine");
    QTest::addColumn<int>("posted");
    QTest::addColumn<int>("remaining");
    QTest::addColumn<QString>("firstRemaining");
    QTest::newRow("30000 lines stay") << 0 << false << 30000 << 30000 << "b 0";
    QTest::newRow("the 30001st posted line empties") << 30000 << false << 1 << 0 << "";
    QTest::newRow("lines after the emptying stay") << 29999 << false << 5 << 3 << "b 2";
    QTest::newRow("one batch of 30001") << 0 << false << 30001 << 0 << "";
    QTest::newRow("one batch empties twice") << 0 << false << 70000 << 9998 << "b 60002";
    QTest::newRow("own lines do not empty") << 29999 << true << 0 << 30000 << "a 0";
    QTest::newRow("the next posted line does") << 30000 << true << 2 << 1 << "b 1";
  }
  void logLimitEmptiesTheLog() {
    QFETCH(int, initial);
    QFETCH(bool, ownLine);
    QFETCH(int, posted);
    QFETCH(int, remaining);
    QFETCH(QString, firstRemaining);
    dir_->storePort(testnet::freePort());
    auto window = dir_->openWindow();
    window->btnClear->click();
    postBatch(*window, QStringLiteral("a"), 0, initial);
    QCoreApplication::sendPostedEvents(window.get());
    QCOMPARE(window->logLineCount(), initial);
    if (ownLine) {
      // A refused port: the window's own line, appended at once.
      window->ePort->setText(QStringLiteral("abc"));
      window->btnSave->click();
      QCOMPARE(window->logLineCount(), initial + 1);
    }
    // Past the window's refresh interval (50 ms) since it showed the first batch: otherwise it
    // would show the second one later, by a timer, and the count below would come too early.
    QTest::qWait(100);
    postBatch(*window, QStringLiteral("b"), 0, posted);
    QCoreApplication::sendPostedEvents(window.get());
    QCOMPARE(window->logLineCount(), remaining);
    if (remaining > 0)
      QCOMPARE(logLines(*window).first(), firstRemaining);
  }

  void clearButtonEmptiesTheLog() {
    dir_->storePort(testnet::freePort());
    auto window = dir_->openWindow();
    window->PostLogLine("before");
    QTRY_COMPARE(window->logLineCount(), 3); // the start's two lines and this one
    QTest::mouseClick(window->btnClear, Qt::LeftButton);
    QCOMPARE(window->logLineCount(), 0);
    QVERIFY(window->mLog->toPlainText().isEmpty());
    window->PostLogLine("after");
    QTRY_COMPARE(logLines(*window), QStringList{"after"});
    QVERIFY(window->ps.Active());
  }

  void closingStopsTheProxy() {
    const int port = testnet::freePort();
    dir_->storePort(port);
    auto window = dir_->openWindow();
    testnet::Client client(port);
    QVERIFY(client.connected());
    QTRY_COMPARE(logLines(*window).size(), 2);
    window->show();
    QVERIFY(window->close());
    QVERIFY(!window->ps.Active());
    QVERIFY(!testnet::Client(port).connected());
    // Lines the closing connections posted are never shown, and nothing breaks when they land.
    window.reset();
    QCoreApplication::processEvents();
  }

  // The log takes what the window gains and wraps its lines, so a long one never scrolls it
  // sideways; the rows under it keep their heights and stay inside the window.
  void logGrowsWithTheWindowAndWraps() {
    dir_->storePort(testnet::freePort());
    auto window = dir_->openWindow();
    window->PostLogLine("GET http://example.test/" + std::string(2000, 'a') + " 200 5 B 1 ms");
    QTRY_COMPARE(window->logLineCount(), 2);
    QRect before;
    for (const QSize size : {window->minimumSizeHint(), QSize(900, 700)}) {
      window->resize(size);
      QCoreApplication::sendPostedEvents();
      const QString at = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
      QCOMPARE(window->size(), size);
      const QRect log = window->mLog->geometry();
      QVERIFY2(log.width() == size.width(), qPrintable(at));
      if (before.isValid())
        QCOMPARE(log.height() - before.height(),
                 size.height() - window->minimumSizeHint().height());
      before = log;
      QCOMPARE(window->mLog->horizontalScrollBar()->maximum(), 0);
      QVERIFY2(log.contains(window->btnClear->geometry()), qPrintable(at));
      for (const QWidget *w :
           {static_cast<QWidget *>(window->sStatus), static_cast<QWidget *>(window->sAutoConfig),
            static_cast<QWidget *>(window->ePort), static_cast<QWidget *>(window->btnAbout),
            static_cast<QWidget *>(window->sWebLabel1)}) {
        QVERIFY2(w->geometry().top() > log.bottom(), qPrintable(at + " " + w->objectName()));
        QVERIFY2(window->rect().contains(w->geometry()), qPrintable(at + " " + w->objectName()));
      }
      QVERIFY(window->sLabel1->geometry().right() < window->ePort->x());
    }
  }

  // Size and place are the ones the window was closed with, at the next start.
  void sizeAndPlaceAreKept() {
    dir_->storePort(testnet::freePort());
    const QRect kept(40, 30, 700, 480);
    {
      auto window = dir_->openWindow();
      window->setGeometry(kept);
      QCOMPARE(window->geometry(), kept);
      QVERIFY(window->close());
    }
    auto window = dir_->openWindow();
    QCOMPARE(window->geometry(), kept);
  }

  // Esc in the log or the port field leaves the window open and the proxy running.
  void escapeClosesNothing() {
    dir_->storePort(testnet::freePort());
    auto window = dir_->openWindow();
    for (QWidget *w : {static_cast<QWidget *>(window->mLog), static_cast<QWidget *>(window->ePort)})
      QTest::keyClick(w, Qt::Key_Escape);
    QVERIFY(window->isVisible());
    QVERIFY(window->ps.Active());
  }

  void windowHasItsControls() {
    dir_->storePort(testnet::freePort());
    auto window = dir_->openWindow();
    QCOMPARE(window->objectName(), QStringLiteral("fMain"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Calvoran v1.3"));
    struct Named {
      QWidget *widget;
      const char *name;
      QString text;
    };
    const Named named[] = {
        {window->btnSave, "btnSave", "Save"},
        {window->btnAbout, "btnAbout", "About"},
        {window->btnClear, "btnClear", "x"},
    };
    for (const Named &n : named) {
      QCOMPARE(window->findChild<QPushButton *>(n.name), n.widget);
      QCOMPARE(static_cast<QPushButton *>(n.widget)->text(), n.text);
    }
    QCOMPARE(window->findChild<QPlainTextEdit *>("mLog"), window->mLog);
    QCOMPARE(window->findChild<QLineEdit *>("ePort"), window->ePort);
    QCOMPARE(window->findChild<QLabel *>("sLabel1")->text(), QStringLiteral("Listening Port:"));
    const QUrl readme = window->findChild<LinkLabel *>("sWebLabel1")->url();
    QVERIFY(readme.isLocalFile());
    QCOMPARE(readme.fileName(), QStringLiteral("README.md"));
    QVERIFY(window->mLog->isReadOnly());
    QVERIFY(!window->windowIcon().isNull());
    const Qt::WindowFlags flags = window->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowMaximizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    // Tab order: log, Save, port field, About, clear button, and round again.
    const QWidget *order[] = {window->mLog,     window->btnSave,  window->ePort,
                              window->btnAbout, window->btnClear, window->mLog};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
      QCOMPARE(nextFocusable(order[i]), order[i + 1]);
  }

private:
  static const QWidget *nextFocusable(const QWidget *widget) {
    const QWidget *w = widget->nextInFocusChain();
    while (w != widget && !(w->focusPolicy() & Qt::TabFocus))
      w = w->nextInFocusChain();
    return w;
  }

  std::unique_ptr<SettingsDir> dir_;
};

static const bool registered = registerSuite<TfMainTest>("TfMainTest");

#include "TfMainTest.moc"
