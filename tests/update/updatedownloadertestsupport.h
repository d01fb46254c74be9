#pragma once

#include "update/updatedownloader.h"
#include "update/updatewatcher.h"

#include <QtCore/QMetaObject>

#include <gtest/gtest.h>

#include <chrono>

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace tesk::update {

class UpdateDownloaderTestAccess
{
public:
    struct Timer
    {
        bool active = false;
        int interval = -1;
        bool operator==(const Timer& other) const
        {
            return active == other.active && (!active || interval == other.interval);
        }
    };

    // Runs on the downloader's thread once the events queued before have
    // been served, and returns what the work gave; a failure and the empty
    // result when the thread does not get to it within two minutes.
    template <typename Work>
    static auto onThread(UpdateDownloader& downloader, Work work)
    {
        using Result = decltype(work());
        auto done = std::make_shared<std::promise<Result>>();
        std::future<Result> result = done->get_future();
        QMetaObject::invokeMethod(
            &downloader, [done, work]() mutable { done->set_value(work()); }, Qt::QueuedConnection);
        if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            ADD_FAILURE() << "the downloader's thread did not serve the call";
            return Result{};
        }
        return result.get();
    }

    static Timer timer(UpdateDownloader& d)
    {
        return onThread(d, [&d] { return Timer{d.updateTimer.isActive(), d.updateTimer.interval()}; });
    }
    // In flight and waiting.
    static std::pair<qsizetype, qsizetype> counts(UpdateDownloader& d)
    {
        return onThread(d, [&d] { return std::pair(d.downloads.size(), d.queue.size()); });
    }
    // The folder the watcher watches; empty when it watches none.
    static QString watchedFolder(UpdateDownloader& d)
    {
        return onThread(d, [&d] { return d.watcher ? d.watcher->getPath() : QStringLiteral("(no watcher)"); });
    }
    static qsizetype windows(UpdateDownloader& d)
    {
        return onThread(d, [&d] { return d.disabledTimes.size(); });
    }
    static bool validated(UpdateDownloader& d, PackageState state)
    {
        return onThread(d, [&d, state] {
            d.packageValidated_slot(state);
            return true;
        });
    }
    // Replaces the free-space probe; before the thread starts.
    static void setDiskProbe(UpdateDownloader& d, std::function<bool(quint64, const QString&)> probe)
    {
        d.hasDiskSpace = std::move(probe);
    }
};

} // namespace tesk::update
