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

} // namespace

DownloadMetadata BaseDownloader::getDownloadMetadata(const QUrl& url, bool wantContentDisposition,
                                                     bool followRedirects) const
{
    DownloadMetadata result;
    if (!isHttpUrl(url)) {
        result.statusCode = 0;
        return result;
    }

    QNetworkRequest request = tlsRequest(url);
    if (!followRedirects)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QTimer timer;
    timer.setInterval(probeTryMs);
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QEventLoop loop;
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    auto manager = std::make_unique<QNetworkAccessManager>();

    bool wantDisposition = wantContentDisposition;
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
        // A reply still waiting (after the try's time) must no longer end the loop of a later try.
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        reply->deleteLater();

        if (result.statusCode != 200 || (result.contentLength.isValid() && !wantDisposition))
            break;
    }
    // Ends the replies still open.
    manager.reset();
    return result;
}

} // namespace tesk::core
