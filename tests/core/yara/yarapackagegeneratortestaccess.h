#pragma once

#include "core/yara/yarapackagegenerator.h"
#include "support/eventloopwait.h"
#include "support/testhttpserver.h"

#include <QtCore/QMap>

#include <condition_variable>
#include <mutex>

namespace tesk::core {

class YaraPackageGeneratorTestAccess
{
public:
    // Runs the start step on the generator's thread and then waits until
    // the run has ended; false when it still runs at the deadline.
    static bool runToEnd(YaraPackageGenerator& generator, int timeoutMs = 60000)
    {
        QMetaObject::invokeMethod(
            &generator, [&] { generator.generatePackage_slot(); }, Qt::BlockingQueuedConnection);
        return testsupport::spinUntil([&] { return generator.isIdle(); }, timeoutMs, 10);
    }
    static QReadWriteLock& lockOf(YaraPackageGenerator& generator) { return generator.lock; }
    static YaraRulesFeature* rulesStoreOf(const YaraPackageGenerator& generator) { return generator.rulesStore; }
};

} // namespace tesk::core

namespace yaratest {

// Pages of HTTP rule sources by path (404 for any other), and a gate that
// holds the answers to every request while it is closed.
class RuleSourcePages
{
public:
    RuleSourcePages()
        : server([this](const testsupport::TestRequest& request) { return answer(request); })
    {
    }
    ~RuleSourcePages() { open(); }

    void serve(const QString& path, const QByteArray& body, int status = 200)
    {
        std::lock_guard locker(mutex);
        pages.insert(path.toUtf8(), {status, body});
    }
    QString url(const QString& path) const { return server.url(path).toString(); }
    qsizetype requestCount() const { return server.requestCount(); }

    void close()
    {
        std::lock_guard locker(mutex);
        closed = true;
    }
    void open()
    {
        {
            std::lock_guard locker(mutex);
            closed = false;
        }
        changed.notify_all();
    }
    // Whether a request waits at the closed gate within the time.
    bool waitForHeldRequest(int timeoutMs = 30000)
    {
        std::unique_lock locker(mutex);
        return changed.wait_for(locker, std::chrono::milliseconds(timeoutMs), [this] { return held > 0; });
    }

private:
    testsupport::TestResponse answer(const testsupport::TestRequest& request)
    {
        std::unique_lock locker(mutex);
        ++held;
        changed.notify_all();
        // Bounded: a test that fails before opening must not hang the server.
        changed.wait_for(locker, std::chrono::seconds(60), [this] { return !closed; });
        --held;
        const auto page = pages.constFind(request.path);
        if (page == pages.cend())
            return testsupport::httpResponse(404, "not found");
        return testsupport::httpResponse(page->first, page->second);
    }

    std::mutex mutex;
    std::condition_variable changed;
    QMap<QByteArray, std::pair<int, QByteArray>> pages;
    bool closed = false;
    int held = 0;
    testsupport::TestHttpServer server;
};

} // namespace yaratest
