// The listening addresses: which --listen texts are taken and what the proxy then binds, which
// are refused and why, and how the option and the stored value meet.
#include "AppTestSupport.h"
#include "Suites.h"
#include "TestNet.h"

#include "app/ProxyControl.h"
#include "proxy/IdHTTPProxyServer.h"

#include <QDir>
#include <QTest>

#include <optional>
#include <string>

namespace {

// Collects the addresses alone, in binding order; ports are checked separately by the tests.
QStringList bindingsOf(TIdHTTPProxyServer &ps) {
  QStringList addresses;
  for (const TIdBinding &binding : ps.Bindings())
    addresses << QString::fromStdString(binding.IP);
  return addresses;
}

} // namespace

namespace {

// nullopt means --listen was not given, while an empty text means it was given empty.
StartOptions listenOption(std::optional<std::string> text) {
  StartOptions options;
  options.listen = std::move(text);
  return options;
}

} // namespace

class ListenTest : public QObject {
  Q_OBJECT

private slots:
  void init() {
    // Many rows need ::1, so every test and row is skipped on a machine without it.
    if (!testnet::hasIPv6Loopback())
      QSKIP("no IPv6 loopback (::1) on this machine");
    dir_ = std::make_unique<SettingsDir>();
  }
  void cleanup() { dir_.reset(); }

  void acceptedTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("bindings");
    // An empty or blank text means both wildcards, one per family.
    const QStringList every{"0.0.0.0", "::"};
    QTest::newRow("empty: every address") << "" << every;
    QTest::newRow("blank: every address") << " \t " << every;
    QTest::newRow("IPv4 loopback") << "127.0.0.1" << QStringList{"127.0.0.1"};
    QTest::newRow("this machine only") << "127.0.0.1,::1" << QStringList{"127.0.0.1", "::1"};
    QTest::newRow("blanks around items") << " ::1 ,\t127.0.0.1 " << QStringList{"::1", "127.0.0.1"};
    QTest::newRow("another loopback address") << "127.0.0.2" << QStringList{"127.0.0.2"};
    // Addresses are normalised: the long form becomes ::1 and an IPv4-mapped address becomes plain
    // IPv4.
    QTest::newRow("IPv6 in its long form") << "0:0:0:0:0:0:0:1" << QStringList{"::1"};
    QTest::newRow("IPv4-mapped") << "::ffff:127.0.0.1" << QStringList{"127.0.0.1"};
    QTest::newRow("every IPv4 address") << "0.0.0.0" << QStringList{"0.0.0.0"};
    QTest::newRow("every IPv6 address") << "::" << QStringList{"::"};
    QTest::newRow("both wildcards") << "::,0.0.0.0" << QStringList{"::", "0.0.0.0"};
    QTest::newRow("wildcard of the other family") << "0.0.0.0,::1" << QStringList{"0.0.0.0", "::1"};
  }
  void acceptedTexts() {
    QFETCH(QString, text);
    QFETCH(QStringList, bindings);
    TIdHTTPProxyServer ps;
    applyStoredSettings(ps);
    // Only the first binding gets the port; the loop below shows that every binding
    // applyListenAddresses makes carries it over.
    ps.Bindings()[0].Port = 3128;
    QStringList lines;
    std::string error;
    // No settings object is given, so nothing is stored; the callback collects notices, and none
    // is expected here.
    QVERIFY(applyListenAddresses(ps, nullptr, text.toStdString(), error,
                                 [&](const std::string &line) { lines << line.c_str(); }));
    QCOMPARE(QString::fromStdString(error), QString());
    QCOMPARE(bindingsOf(ps), bindings);
    for (const TIdBinding &binding : ps.Bindings())
      QCOMPARE(binding.Port, 3128);
    QCOMPARE(lines, QStringList()); // this machine has IPv6
  }

  void refusedTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    // The shared tail of the message for any text that is not an address at all.
    const QString notAddress = "\": not an IPv4 or IPv6 address (the list holds addresses of "
                               "this machine, such as 127.0.0.1 or ::1)";
    QTest::newRow("empty item") << "127.0.0.1,"
                                << "item 2 is empty (two commas in a row, or one at an end)";
    QTest::newRow("name") << "localhost"
                          << "item 1 \"localhost" + notAddress;
    QTest::newRow("block") << "127.0.0.0/8"
                           << "item 1 \"127.0.0.0/8" + notAddress;
    QTest::newRow("no comma") << "127.0.0.1 ::1"
                              << "item 1 \"127.0.0.1 ::1" + notAddress;
    QTest::newRow("octet too large") << "127.0.0.256"
                                     << "item 1 \"127.0.0.256" + notAddress;
    QTest::newRow("with a port") << "127.0.0.1:8080"
                                 << "item 1 \"127.0.0.1:8080" + notAddress;
    QTest::newRow("in brackets") << "[::1]"
                                 << "item 1 \"[::1]" + notAddress;
    QTest::newRow("with a zone") << "::1,fe80::1%lo"
                                 << "item 2 \"fe80::1%lo\": an address with a zone (\"%\") "
                                    "cannot be used";
    QTest::newRow("IPv4 not of this machine")
        << "127.0.0.1, 192.0.2.1"
        << "item 2 \"192.0.2.1\": not an address of this machine";
    QTest::newRow("IPv6 not of this machine")
        << "2001:db8::1"
        << "item 1 \"2001:db8::1\": not an address of this machine";
    // "0:0::1" is ::1 in another form, so duplicates are found after normalising; items are
    // numbered from 1.
    QTest::newRow("twice") << "::1,127.0.0.1,0:0::1"
                           << "item 3 \"0:0::1\": listed twice";
    // A wildcard together with a single address of its own family is refused in either order; with
    // the other family's wildcard it is accepted, as in the accepted rows.
    QTest::newRow("under the IPv4 wildcard")
        << "0.0.0.0, 127.0.0.1"
        << "item 2 \"127.0.0.1\": \"0.0.0.0\" is every IPv4 address already, so name either it "
           "or single addresses";
    QTest::newRow("before the IPv6 wildcard")
        << "::1,::"
        << "item 2 \"::\": \"::\" is every IPv6 address already, so name either it or single "
           "addresses";
  }
  void refusedTexts() {
    QFETCH(QString, text);
    QFETCH(QString, error);
    TIdHTTPProxyServer ps;
    applyStoredSettings(ps);
    std::string message;
    QVERIFY(!applyListenAddresses(ps, nullptr, text.toStdString(), message,
                                  [](const std::string &) {}));
    QCOMPARE(QString::fromStdString(message), "invalid --listen list: " + error);
    // Without a usable stored list, a later Save listens on every address.
    QCOMPARE(bindingsOf(ps), (QStringList{"0.0.0.0", "::"}));
  }

  // The option replaces the stored value and is stored when it is taken; a refused option
  // stores nothing and leaves the stored addresses in place.
  void optionAndStoredValue_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<std::optional<std::string>>("option");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QStringList>("bindings");
    QTest::addColumn<QString>("storedAfter");
    QTest::newRow("nothing") << "" << std::optional<std::string>() << true
                             << QStringList{"0.0.0.0", "::"} << "";
    QTest::newRow("stored") << "::1" << std::optional<std::string>() << true << QStringList{"::1"}
                            << "::1";
    QTest::newRow("option replaces it") << "::1" << std::optional<std::string>("127.0.0.1") << true
                                        << QStringList{"127.0.0.1"} << "127.0.0.1";
    // An empty option returns to the default bindings and stores the empty text.
    QTest::newRow("empty option: the default")
        << "::1" << std::optional<std::string>("") << true << QStringList{"0.0.0.0", "::"} << "";
    QTest::newRow("refused option")
        << "::1" << std::optional<std::string>("192.0.2.1") << false << QStringList{"::1"} << "::1";
    // A refused stored value refuses the start, keeps the stored text and leaves the default
    // bindings.
    QTest::newRow("refused stored value") << "192.0.2.1" << std::optional<std::string>() << false
                                          << QStringList{"0.0.0.0", "::"} << "192.0.2.1";
    QTest::newRow("option replaces a refused stored value")
        << "192.0.2.1" << std::optional<std::string>("::1") << true << QStringList{"::1"} << "::1";
  }
  void optionAndStoredValue() {
    QFETCH(QString, stored);
    QFETCH(std::optional<std::string>, option);
    QFETCH(bool, accepted);
    QFETCH(QStringList, bindings);
    QFETCH(QString, storedAfter);
    // Written through one settings object and applied through another, then read back through a
    // third, so the check sees what is on disk.
    QtSettings(dir_->path()).writeListen(stored.toStdString());
    QtSettings settings(dir_->path());
    TIdHTTPProxyServer ps;
    applyStoredSettings(ps);
    std::string error;
    // Passed by reference for the log view; its value is not checked here.
    LogView view = LogView::Both;
    QCOMPARE(applyStartOptions(ps, &settings, listenOption(option), view, error,
                               [](const std::string &) {}),
             accepted);
    QCOMPARE(bindingsOf(ps), bindings);
    QCOMPARE(QtSettings(dir_->path()).readListen(), storedAfter.toStdString());
    if (accepted)
      return;
    // An option's error names --listen; a stored value's error names the settings file and
    // suggests replacing it with --listen.
    const QString expected =
        option ? "invalid --listen list: item 1 \"192.0.2.1\": not an address of this machine"
               : "invalid \"listen\" value in " + QDir(dir_->path()).filePath("Calvoran.conf") +
                     ": item 1 \"192.0.2.1\": not an address of this machine; correct it, or "
                     "replace it with --listen";
    QCOMPARE(QString::fromStdString(error), expected);
  }

  // In the window: a refused list is one error line and no start, as a malformed --allow.
  void windowRefusesAnAddressThatIsNotLocal() {
    const int port = testnet::freePort();
    dir_->storePort(port);
    // The window applies its options while it is being constructed, so the log can be read
    // straight after.
    auto window = std::make_unique<TfMain>(dir_->settings(), std::nullopt,
                                           listenOption("127.0.0.1,192.0.2.1"));
    QCOMPARE(logLines(*window), QStringList{"Error: invalid --listen list: item 2 \"192.0.2.1\": "
                                            "not an address of this machine"});
    // The window does not start the proxy and stores no list.
    QVERIFY(!window->ps.Active());
    QCOMPARE(QtSettings(dir_->path()).readListen(), std::string());
  }

  // --listen 127.0.0.1: a client of the machine's other loopback address, or of ::1, finds
  // nothing listening there; one of 127.0.0.1 is served.
  void windowListensOnTheGivenAddressOnly() {
    const int port = testnet::freePort();
    dir_->storePort(port);
    auto window =
        std::make_unique<TfMain>(dir_->settings(), std::nullopt, listenOption("127.0.0.1"));
    QCOMPARE(logLines(*window), QStringList{kStartedLine});
    QCOMPARE(QtSettings(dir_->path()).readListen(), std::string("127.0.0.1"));
    QVERIFY(!testnet::Client(port, "127.0.0.2").connected());
    QVERIFY(!testnet::Client(port, "::1").connected());
    QVERIFY(testnet::Client(port, "127.0.0.1").connected());
  }

private:
  std::unique_ptr<SettingsDir> dir_;
};

#include "ListenTest.moc"

// Registers the suite during static initialisation, like the other suites.
static const bool registered = registerSuite<ListenTest>("ListenTest");
