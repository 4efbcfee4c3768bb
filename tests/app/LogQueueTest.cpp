// The log queue and the batch plan: appending a batch at once must leave exactly what appending
// its lines one by one leaves.
#include "Suites.h"

#include "app/LogQueue.h"

#include <QTest>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The rule applied one line at a time.
AppendPlan simulate(std::uint64_t current, std::uint64_t total) {
  AppendPlan plan;
  std::uint64_t count = current;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (++count > kLogLimit) {
      count = 0;
      plan = {true, i + 1};
    }
  }
  return plan;
}

} // namespace

class LogQueueTest : public QObject {
  Q_OBJECT

private slots:
  void planMatchesLineByLine_data() {
    QTest::addColumn<qulonglong>("current");
    QTest::addColumn<qulonglong>("total");
    const qulonglong limit = kLogLimit;
    for (qulonglong current : {0ull, 1ull, limit - 1, limit, limit + 1, limit + 7})
      for (qulonglong total : {0ull, 1ull, 2ull, limit - 1, limit, limit + 1, limit + 2,
                               2 * limit + 1, 2 * limit + 2, 2 * limit + 3, 5 * limit + 11}) {
        const QByteArray name = QByteArray::number(current) + "+" + QByteArray::number(total);
        QTest::newRow(name.constData()) << current << total;
      }
  }
  void planMatchesLineByLine() {
    QFETCH(qulonglong, current);
    QFETCH(qulonglong, total);
    const AppendPlan expected = simulate(current, total);
    const AppendPlan plan = planAppend(current, total);
    QCOMPARE(plan.clear, expected.clear);
    QCOMPARE(plan.firstKept, expected.firstKept);
    // Whatever stays is among the lines the queue keeps.
    QVERIFY(total - plan.firstKept <= kLogLimit || !plan.clear);
  }

  void queueKeepsOrderAndItsBound() {
    LogQueue queue;
    QVERIFY(queue.push("first"));
    QVERIFY(!queue.push("second"));
    LogQueue::Batch batch = queue.take();
    QCOMPARE(batch.total, std::uint64_t{2});
    QCOMPARE(batch.lines, (std::deque<std::string>{"first", "second"}));
    QVERIFY(queue.push("again"));

    queue.take();
    const std::uint64_t many = 3 * kLogLimit + 5;
    for (std::uint64_t i = 0; i < many; ++i)
      queue.push(std::to_string(i));
    batch = queue.take();
    QCOMPARE(batch.total, many);
    QCOMPARE(batch.lines.size(), std::size_t{kLogLimit});
    QCOMPARE(batch.lines.front(), std::to_string(many - kLogLimit));
    QCOMPARE(batch.lines.back(), std::to_string(many - 1));
    QCOMPARE(queue.take().total, std::uint64_t{0});
  }

  // Exactly one push per batch reports an empty queue, however pushes and takes interleave:
  // the consumer is woken once for every batch it takes, and never loses a line.
  void oneWakeUpPerBatch() {
    LogQueue queue;
    std::atomic<int> wakeUps{0};
    std::atomic<bool> done{false};
    std::uint64_t taken = 0;
    int batches = 0;
    auto takeOne = [&] {
      const std::uint64_t n = queue.take().total;
      taken += n;
      batches += n > 0 ? 1 : 0;
    };
    std::thread consumer([&] {
      while (!done.load())
        takeOne();
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([&] {
        for (int i = 0; i < 20000; ++i)
          if (queue.push("line"))
            ++wakeUps;
      });
    for (auto &p : producers)
      p.join();
    done = true;
    consumer.join();
    takeOne();
    QCOMPARE(taken, std::uint64_t{80000});
    QCOMPARE(wakeUps.load(), batches);
  }
};

static const bool registered = registerSuite<LogQueueTest>("LogQueueTest");

#include "LogQueueTest.moc"
