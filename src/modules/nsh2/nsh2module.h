#pragma once

#include "common/extension/yvomodule.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tesk::nsh2 {

struct Stream;
struct StreamTask;

// One set-up of the network-storage module on a shared folder that every
// instance mounts at the same path: "files/" holds stored files,
// "quarantine/" quarantined ones and "tmp/" uploads in progress.
//
// Streams (opened by book() with OpenRequest) are served by a fixed set of
// worker threads; each stream stays on one worker (its connection index),
// so its answers keep their order. Every answer and end-of-stream delivery
// runs on a worker, or in shutdown() on its caller's thread.
//
// A download sends at most ResponseWindow pieces its reader has not taken
// (TakeResponsePiece) and then waits for the reader, so a slow reader keeps
// no more than that of the file in memory; a cancel ends its reading.
//
// book(), invoke() and unbook() may run on any threads at once and never
// throw for an input. A stream the owner leaves without a message for the
// idle time is ended as failed: one still sending its body, or a download
// whose reader stopped taking pieces. shutdown() ends every open stream, gives
// each its end-of-stream once, joins the threads and returns; nothing is
// delivered afterwards and calls after it fail with NotRunning.
class Nsh2Module
{
public:
    static constexpr std::chrono::milliseconds DefaultIdleTime{300000};

    // The module for the set-up map ("host": the root, "worker_count"), or
    // null with a failure answer in result when the root is not an absolute,
    // writable folder or a setting cannot be used.
    static std::shared_ptr<Nsh2Module> create(const QVariantMap& setup, QVariantMap& result,
                                              std::chrono::milliseconds idleTime = DefaultIdleTime);

    Nsh2Module(QString root, int workerCount, std::chrono::milliseconds idleTime);
    ~Nsh2Module();
    Nsh2Module(const Nsh2Module&) = delete;
    Nsh2Module& operator=(const Nsh2Module&) = delete;

    QVariantMap book(const QVariantMap& message, yvo_callback callback, void* context);
    QVariantMap invoke(const QVariantMap& message);
    // Withdraws every end-of-stream booking of the callback.
    QVariantMap unbook(const QVariantMap& message, yvo_callback callback);
    void shutdown();

private:
    struct Worker
    {
        std::thread thread;
        std::condition_variable wake;
        std::deque<StreamTask> tasks;
    };

    QVariantMap openStream(const QVariantMap& input, yvo_callback callback, void* context);
    QVariantMap sendPiece(const QVariantMap& input);
    QVariantMap endRequest(const QVariantMap& input);
    QVariantMap takePiece(const QVariantMap& input);
    // Under m_mutex: the open stream the input names, or null with the
    // refusal in answer.
    std::shared_ptr<Stream> findLocked(const QVariantMap& input, QVariantMap& answer) const;
    // Under m_mutex.
    void queueLocked(StreamTask&& task);

    void work(Worker& worker);
    void watchIdleStreams();
    void run(StreamTask& task);
    void acknowledge(Stream& stream);
    void writePiece(Stream& stream, const QByteArray& piece);
    void complete(const std::shared_ptr<Stream>& stream);
    // The next piece when the reader's window has room; otherwise the
    // stream waits for takePiece().
    void sendResponsePiece(const std::shared_ptr<Stream>& stream);
    void expire(Stream& stream);
    // Answers the head; a head without a body is followed by an empty last
    // piece, which ends the stream.
    void answerHead(Stream& stream, int status, const QVariantMap& headers, bool bodyFollows);
    void fail(Stream& stream, const QString& error);
    // Ends the stream once: removes a partial upload, gives the error answer
    // when there is one, then the end-of-stream deliveries.
    void endStream(Stream& stream, const QVariantMap* lastAnswer);
    // Closes and removes the stream's partial upload, if any.
    static void discardUpload(Stream& stream);

    QString path(const QString& area, const QString& id) const;

    const QString m_root;
    const std::chrono::milliseconds m_idleTime;

    mutable std::mutex m_mutex; // guards everything below
    bool m_stopping = false;
    int m_nextStreamId = 1;
    int m_nextWorker = 0;
    std::map<int, std::shared_ptr<Stream>> m_streams;
    std::vector<std::pair<yvo_callback, void*>> m_endOfStreamBookings;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::condition_variable m_watchWake;
    std::thread m_watcher;
};

} // namespace tesk::nsh2
