#pragma once

#include "../coreblockrun.h"
#include "../scriptedekmblock.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace coretest {

// The data id of the request a KernelBlockIT caches.
inline const QString KERNEL_BLOCK_DATA_ID = QStringLiteral("file-1");

// testsupport::ScriptedEkmBlockIT with the request of KERNEL_BLOCK_DATA_ID
// cached and the block run on the test's variables. A suite derives and names
// its database and core in SetUpTestSuite() (startModule()).
class KernelBlockIT : public testsupport::ScriptedEkmBlockIT
{
protected:
    void SetUp() override
    {
        ScriptedEkmBlockIT::SetUp();
        db->addToCache(testsupport::scanRequest(KERNEL_BLOCK_DATA_ID), false, false);
    }

    // Runs the block of the type on the context, with the test's variables.
    bool startBlock(const QString& type, const QVariantMap& options)
    {
        context.m_variables = variables;
        return coretest::startBlock(type, options, context);
    }

    std::unique_ptr<tesk::core::ScanRequest> cached() const { return db->queryScanRequest(KERNEL_BLOCK_DATA_ID); }

    // A resource of the kernel with the bytes, not yet a stored file.
    QString resourceWith(const QByteArray& bytes) { return ekmtest::ScriptedEkm::storeResource(*kernel, bytes); }

    // Whether the kernel still holds the stored file or resource.
    bool kernelHas(const QString& id) { return ekmtest::ScriptedEkm::holds(*kernel, id); }

    // Waits (a minute at most) until the module received a booking of the
    // event since the last look; how many it received by then.
    int waitForBooking(int event)
    {
        int seen = 0;
        const QDeadlineTimer bound(60000);
        while (seen == 0 && !bound.hasExpired()) {
            seen += int(bookingInputs(event).size());
            if (seen == 0)
                QThread::msleep(10);
        }
        return seen;
    }

    // Marks the cached request cancelled, as a cancel by its owner does.
    void markCancelled()
    {
        tesk::core::ScanDbTestAccess::update(*db, KERNEL_BLOCK_DATA_ID, [](tesk::core::CachedScanRequest& entry) {
            entry.request->verdict = tesk::Verdict::Cancelled;
        });
    }

    QVariantMap variables;
};

// Runs the block on a thread of its own, so that the test can act while the
// block waits for an answer.
class BlockThread
{
public:
    explicit BlockThread(const std::function<bool()>& start)
        : m_thread(QThread::create([this, start] { m_result = start(); }))
    {
        m_thread->start();
    }
    ~BlockThread()
    {
        m_thread->requestInterruption();
        m_thread->wait();
    }

    QThread& thread() { return *m_thread; }
    // Whether the block ended within the bound; its transition then.
    bool finish(bool& result)
    {
        if (!m_thread->wait(QDeadlineTimer(60000)))
            return false;
        result = m_result;
        return true;
    }

private:
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_result{false};
};

} // namespace coretest
