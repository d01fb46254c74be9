// The download engine's metadata probe, which shares none of its state.
#include "core/download/basedownloader.h"

#include "common/foundation/network/urlrules.h"

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>

namespace tesk::core {

namespace {

constexpr int probeTries = 5;
constexpr int probeTryMs = 3000;
// As the downloads' own default limit.
constexpr int maxProbeRedirects = 5;

} // namespace

DownloadMetadata BaseDownloader::getDownloadMetadata(const QUrl& url, bool wantContentDisposition,
                                                     bool followRedirects) const
{
    DownloadMetadata result;
    if (!isHttpUrl(url)) {
        result.statusCode = 0;
        return result;
    }

    QTimer timer;
    timer.setInterval(probeTryMs);
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QEventLoop loop;
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    auto manager = std::make_unique<QNetworkAccessManager>();

    QUrl current = url;
    OutboundTarget target;
    QNetworkRequest request;
    // Every address asked, the first and each redirect target, is checked
    // here and asked at the address checked.
    const auto aim = [&] {
        target = outboundPolicy().check(current, OutboundUse::Download);
        if (!target.allowed()) {
            result.refusal = target.refusal;
            result.statusCode = 0;
            return false;
        }
        request = tlsRequest(current);
        OutboundPolicy::pin(request, target);
        return true;
    };
    if (!aim())
        return result;

    bool wantDisposition = wantContentDisposition;
    int redirects = 0;
    for (int attempt = 0; attempt < probeTries; ++attempt) {
        timer.start();
        QNetworkReply* const reply = manager->head(request);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        timer.stop();

        if (!result.contentLength.isValid())
            result.contentLength = reply->header(QNetworkRequest::ContentLengthHeader);
        if (wantDisposition) {
            result.contentDisposition = QString::fromLocal8Bit(reply->rawHeader("Content-Disposition"));
            wantDisposition = result.contentDisposition.isEmpty();
        }
        result.hasLocation = reply->hasRawHeader("Location");
        result.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        // A reply still waiting (after the try's time) must no longer end the loop of a later try.
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        reply->deleteLater();

        if (followRedirects && !location.isEmpty() && redirects + 1 < maxProbeRedirects) {
            const QUrl next = current.resolved(location);
            if (!isHttpUrl(next) || leavesHttps(current, next))
                break;
            ++redirects;
            current = next;
            // The redirect's length says nothing of the content behind it.
            result.contentLength = QVariant();
            if (!aim())
                break;
            --attempt;
            continue;
        }
        if (result.statusCode != 200 || (result.contentLength.isValid() && !wantDisposition))
            break;
    }
    // Ends the replies still open.
    manager.reset();
    return result;
}

} // namespace tesk::core
