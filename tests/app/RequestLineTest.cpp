// The text of a request's log line: sizes, durations, and what the line says for each way a
// request can end, from records as the proxy reports them.
#include "Suites.h"

#include "app/ProxyControl.h"
#include "proxy/IdHTTPProxyServer.h"

#include <QTest>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

using namespace std::chrono_literals;
using End = TIdRequestDone::TEnd;

// A finished GET of http://example.com/a that got 200 and 1234 bytes in 35 ms.
TIdRequestDone aGet() {
  TIdRequestDone done;
  done.Method = "GET";
  done.URL = "http://example.com/a";
  done.Origin = "example.com:80";
  done.Status = 200;
  done.BodyBytes = 1234;
  done.Duration = 35ms;
  return done;
}

} // namespace

Q_DECLARE_METATYPE(std::chrono::steady_clock::duration)

class RequestLineTest : public QObject {
  Q_OBJECT

private slots:
  void sizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0 B";
    QTest::newRow("bytes") << qint64(999) << "999 B";
    QTest::newRow("one KB") << qint64(1000) << "1.0 KB";
    QTest::newRow("rounded down") << qint64(48249) << "48.2 KB";
    QTest::newRow("rounded up") << qint64(48250) << "48.3 KB";
    QTest::newRow("just under a MB") << qint64(999949) << "999.9 KB";
    QTest::newRow("rounds to a MB") << qint64(999950) << "1.0 MB";
    QTest::newRow("MB") << qint64(12500000) << "12.5 MB";
    QTest::newRow("GiB in GB") << qint64(1073741824) << "1.1 GB";
    QTest::newRow("GB") << qint64(1000000000) << "1.0 GB";
    QTest::newRow("TB") << qint64(2500000000000) << "2.5 TB";
  }
  void sizes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(sizeText(bytes)), text);
  }

  void durations_data() {
    QTest::addColumn<std::chrono::steady_clock::duration>("duration");
    QTest::addColumn<QString>("text");
    QTest::newRow("below a ms") << std::chrono::steady_clock::duration(400us) << "0 ms";
    QTest::newRow("ms") << std::chrono::steady_clock::duration(35ms) << "35 ms";
    QTest::newRow("ms, cut not rounded")
        << std::chrono::steady_clock::duration(999999us) << "999 ms";
    QTest::newRow("one second") << std::chrono::steady_clock::duration(1s) << "1.0 s";
    QTest::newRow("tenths rounded") << std::chrono::steady_clock::duration(4149ms) << "4.1 s";
    QTest::newRow("tenths rounded up") << std::chrono::steady_clock::duration(4150ms) << "4.2 s";
    QTest::newRow("just under a minute")
        << std::chrono::steady_clock::duration(59949ms) << "59.9 s";
    QTest::newRow("rounds to a minute")
        << std::chrono::steady_clock::duration(59950ms) << "1 min 0 s";
    QTest::newRow("minutes") << std::chrono::steady_clock::duration(182s) << "3 min 2 s";
    QTest::newRow("hours") << std::chrono::steady_clock::duration(2h + 5min + 59s) << "2 h 5 min";
  }
  void durations() {
    QFETCH(std::chrono::steady_clock::duration, duration);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(durationText(duration)), text);
  }

  // Each row changes the finished GET above as the comment on its line says.
  void lines_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("line");
    int row = 0;
    for (const char *line : {
             "GET http://example.com/a 200 1.2 KB 35 ms",
             "GET http://example.com/news?\u2026 200 1.2 KB 35 ms",
             "GET http://example.com/a 200 1.2 KB 35 ms",
             "GET http://example.com/?\u2026 200 1.2 KB 35 ms",
             "PUT http://example.com/a 201 0 B 4.1 s (1.0 GB sent)",
             "GET http://example.com/a%0D%1B[2J 200 1.2 KB 35 ms",
             "GET http://example.com/a 200 1.2 KB 35 ms, cut short: the origin failed",
             "GET http://example.com/a 200 1.2 KB 35 ms, cut short: the client left",
             "GET http://example.com/a 200 1.2 KB 35 ms, cut short: the client timed out",
             "POST http://example.com/a no answer after 2.1 s (3.0 MB sent): the client left",
             "GET http://example.com/a no answer after 35 ms: the proxy stopped",
             "CONNECT example.com:443 12.5 MB in, 1.1 MB out, 3 min 2 s",
             "CONNECT example.com:443 12.5 MB in, 1.1 MB out, 3 min 2 s, cut short: the proxy "
             "stopped",
             "GET http://example.com/chat 101 3.1 KB in, 200 B out, 12.0 s",
             "GET http://example.com/a 502 could not connect: Connection refused",
             "GET http://example.com/a 504 could not connect within 30 seconds",
             "GET http://example.com/a 508 does not relay to itself",
             "GET http://example.com/a 502 the origin closed the connection without an answer",
             "GET http://example.com/a 502 the answer has a head over 64 KiB or 1000 lines",
             "PUT http://example.com/a 504 the origin took no more of the request body",
             "GET /a 400 needs an absolute URL such as http://host/path in the request line",
             "BREW http://example.com/pot 501 does not relay the method BREW",
         })
      QTest::newRow(line) << row++ << QString::fromUtf8(line);
  }
  void lines() {
    QFETCH(int, row);
    QFETCH(QString, line);
    TIdRequestDone done = aGet();
    auto answer = [&](int status, const char *reason) {
      done.Status = status;
      done.Reason = reason;
    };
    auto tunnel = [&](std::int64_t in, std::int64_t out, std::chrono::seconds duration) {
      done.Tunnelled = true;
      done.Traffic = {in, out};
      done.Duration = duration;
    };
    switch (row) {
    case 1: // a query is left out
      done.URL = "http://example.com/news?q=secret&token=abc";
      break;
    case 2: // a fragment goes silently
      done.URL = "http://example.com/a#part";
      break;
    case 3: // a query with its fragment
      done.URL = "http://example.com/?q=1#top";
      break;
    case 4: // a request body
      done.Method = "PUT";
      done.Status = 201;
      done.BodyBytes = 0;
      done.BytesSent = 1000000000;
      done.Duration = 4100ms;
      break;
    case 5: // control bytes from the client are shown, not passed to the log
      done.URL = "http://example.com/a\r\x1b[2J";
      break;
    case 6:
      done.End = End::OriginFailed;
      break;
    case 7:
      done.End = End::ClientLeft;
      break;
    case 8:
      done.End = End::ClientTimedOut;
      break;
    case 9: // the client left before the origin answered
      done.Method = "POST";
      done.Status = 0;
      done.BytesSent = 3000000;
      done.Duration = 2100ms;
      done.End = End::ClientLeft;
      break;
    case 10:
      done.Status = 0;
      done.End = End::Stopped;
      break;
    case 11: // a tunnel's 200 goes without saying
    case 12:
      done.Method = "CONNECT";
      done.URL = "example.com:443";
      done.Origin = "example.com:443";
      tunnel(12500000, 1100000, 182s);
      if (row == 12)
        done.End = End::Stopped;
      break;
    case 13: // an upgrade's 101 does not
      done.URL = "http://example.com/chat";
      done.Status = 101;
      tunnel(3100, 200, 12s);
      break;
    case 14: // the proxy's own answers: their reason without the origin the URL shows
      answer(502, "Calvoran could not connect to example.com:80: Connection refused");
      break;
    case 15:
      answer(504, "Calvoran could not connect to example.com:80 within 30 seconds.");
      break;
    case 16:
      answer(508, "Calvoran does not relay to itself (example.com:80).");
      break;
    case 17:
      answer(502, "example.com:80 closed the connection without an answer.");
      break;
    case 18:
      answer(502, "The answer of example.com:80 has a head over 64 KiB or 1000 lines.");
      break;
    case 19:
      done.Method = "PUT";
      done.BytesSent = 5000;
      answer(504, "The origin took no more of the request body.");
      break;
    case 20: // no origin yet
      done.URL = "/a";
      done.Origin.clear();
      answer(400, "Calvoran needs an absolute URL such as http://host/path in the request line.");
      break;
    case 21:
      done = TIdRequestDone();
      done.Method = "BREW";
      done.URL = "http://example.com/pot";
      answer(501, "Calvoran does not relay the method BREW.");
      break;
    default:
      break;
    }
    QCOMPARE(QString::fromStdString(requestDoneLine(done)), line);
  }

  // The URL as the line shows it, byte for byte: without the user name and password before
  // the host, and with control characters escaped, the C1 ones included (U+0080 to U+009F in
  // UTF-8, and bytes 0x80 to 0x9F outside UTF-8), as terminals act on them.
  void shownURLs_data() {
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("shown");
    const struct {
      const char *name, *url, *shown;
    } rows[] = {
        {"user and password", "http://bob:Hunter2@example.com/inbox?folder=1",
         "http://example.com/inbox?\xE2\x80\xA6"},
        {"user alone", "http://bob@example.com/", "http://example.com/"},
        {"up to the authority's last @", "http://a@b:c@d@example.com:8080/x",
         "http://example.com:8080/x"},
        {"no path after the authority", "HTTP://Bob:pw@Example.com", "HTTP://Example.com"},
        {"an IPv6 host", "http://bob:pw@[::1]:8080/", "http://[::1]:8080/"},
        {"an @ in the path stays", "http://example.com/a@b", "http://example.com/a@b"},
        {"an @ in the query goes with it", "http://example.com?u=a@b",
         "http://example.com?\xE2\x80\xA6"},
        {"an @ in a fragment goes with it", "http://example.com#a@b", "http://example.com"},
        {"not an authority after a path", "/x://bob:pw@y/", "/x://bob:pw@y/"},
        {"C0 and DEL", "http://h/\x01\x1B[2J\x7F", "http://h/%01%1B[2J%7F"},
        {"U+0085 (next line)",
         "http://h/a\xC2\x85"
         "b",
         "http://h/a%C2%85b"},
        {"U+009B (control sequence)",
         "http://h/\xC2\x9B"
         "2J",
         "http://h/%C2%9B2J"},
        {"U+0080 and U+009F", "http://h/\xC2\x80\xC2\x9F", "http://h/%C2%80%C2%9F"},
        {"a raw 0x9B and 0x85",
         "http://h/\x9B"
         "2J\x85",
         "http://h/%9B2J%85"},
        {"U+00A0 and other UTF-8 pass", "http://h/\xC2\xA0\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80",
         "http://h/\xC2\xA0\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80"},
        {"an overlong 0x9B", "http://h/\xE0\x82\x9B\xC0\x9B", "http://h/\xE0%82%9B\xC0%9B"},
        {"a surrogate", "http://h/\xED\xA0\x80", "http://h/\xED\xA0%80"},
        {"a cut sequence", "http://h/\xE2\x80", "http://h/\xE2%80"},
        {"a lead before a control", "http://h/\xC2\x1B", "http://h/\xC2%1B"},
        {"other stray bytes pass", "http://h/\xFF\xA0", "http://h/\xFF\xA0"},
    };
    for (const auto &row : rows)
      QTest::newRow(row.name) << QByteArray(row.url) << QByteArray(row.shown);
  }
  void shownURLs() {
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, shown);
    const std::string target = url.toStdString();
    TIdRequestDone done = aGet();
    done.URL = target;
    QCOMPARE(QByteArray::fromStdString(requestDoneLine(done)),
             "GET " + shown + " 200 1.2 KB 35 ms");
  }
};

static const bool registered = registerSuite<RequestLineTest>("RequestLineTest");

#include "RequestLineTest.moc"
