#include "rest/server/restserver.h"

#include "rest/server/restworker.h"

namespace tesk::rest {

namespace {

constexpr int workerCount = 2;

} // namespace

RestServer::RestServer(tesk::workflow::WorkflowManager* manager)
    : QLocalServer(nullptr)
{
    for (int i = 0; i < workerCount; ++i)
        m_workers.append(new RestWorker(manager));
}

RestServer::~RestServer()
{
    qDeleteAll(m_workers);
    m_workers.clear();
}

void RestServer::init()
{
    for (RestWorker* worker : std::as_const(m_workers))
        worker->init();
}

void RestServer::deinit()
{
    for (RestWorker* worker : std::as_const(m_workers))
        worker->deinit();
}

void RestServer::incomingConnection(quintptr descriptor)
{
    const int index = (m_counter + 1) % int(m_workers.size());
    m_counter = index;
    m_workers.at(index)->newConnection(descriptor);
}

} // namespace tesk::rest
