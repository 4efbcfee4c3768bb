#pragma once
// Requests sent through a running proxy to origins of the test's own, for the tests of the log's
// request lines: expected lines are written with "{origin}" (the origin's host:port),
// "{closed}" (a loopback host:port where nothing listens), "{peer}" (the client's address and
// port) and "{time}" (any duration the log writes).
#include "tests/proxy/ProxyFixture.h"

#include <QRegularExpression>
#include <QStringList>

namespace requestlines {

// One request and what its origin does: it reads up to `marker` and `body` bytes more, answers
// `answer` and closes.
struct Exchange {
  QByteArray request;
  QByteArray marker = "\r\n\r\n";
  int body = 0;
  QByteArray answer;
};

// Sends the request to the proxy on `proxyPort` and reads its answer to the end; returns the
// placeholders' values.
inline QList<std::pair<QString, QString>> run(int proxyPort, const Exchange &exchange) {
  const std::string marker = exchange.marker.toStdString();
  const std::string answer = exchange.answer.toStdString();
  const std::size_t body = static_cast<std::size_t>(exchange.body);
  proxytest::Origin origin([=](proxytest::Peer &peer) {
    if (!peer.readUntil(marker))
      return;
    peer.readCount(peer.received.find(marker) + marker.size() + body);
    peer.send(answer);
  });
  const QString closed =
      QStringLiteral("127.0.0.1:%1").arg(proxytest::bindLoopback("127.0.0.1", false).second);
  QList<std::pair<QString, QString>> values{{"{origin}", QString::fromStdString(origin.address())},
                                            {"{closed}", closed}};
  QString request = QString::fromLatin1(exchange.request);
  for (const auto &[key, value] : values)
    request.replace(key, value);
  proxytest::Peer client = proxytest::Peer::connectTo(proxyPort);
  const int clientPort = [&] {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr *>(&address), &length);
    return net::addressPort(address);
  }();
  values.append({"{peer}", QStringLiteral("127.0.0.1:%1").arg(clientPort)});
  client.send(request.toStdString());
  client.readToClose();
  client.close(); // a tunnel ends once both sides have
  return values;
}

// Whether each line matches its expected text, placeholders filled in.
inline bool matches(const QStringList &lines, QStringList expected,
                    const QList<std::pair<QString, QString>> &values, QString &why) {
  if (lines.size() != expected.size()) {
    why = "got:\n" + lines.join('\n') + "\nexpected:\n" + expected.join('\n');
    return false;
  }
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QString pattern = QRegularExpression::escape(expected[i]);
    for (const auto &[key, value] : values)
      pattern.replace(QRegularExpression::escape(key), QRegularExpression::escape(value));
    pattern.replace(QRegularExpression::escape("{time}"), R"((\d+ ms|\d+\.\d s))");
    if (!QRegularExpression("^" + pattern + "$").match(lines[i]).hasMatch()) {
      why = "line " + QString::number(i) + ": got \"" + lines[i] + "\", expected \"" + expected[i] +
            "\"";
      return false;
    }
  }
  return true;
}

} // namespace requestlines
