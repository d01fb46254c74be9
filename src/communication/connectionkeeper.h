#pragma once

namespace tesk::communication {

// Takes front-end connections whose reply is out, to read the next request
// from them once it comes. The REST server holds one; each channel it
// serves shares it.
class ConnectionKeeper
{
public:
    virtual ~ConnectionKeeper() = default;

    // Whether keep() may still take a connection; the channel tells the
    // front end so in the reply's last frame. Any thread.
    virtual bool keeping() const = 0;
    // Takes the descriptor over, at a frame boundary with nothing owed
    // either way; false, with the descriptor untouched, once the keeper
    // takes no more. Any thread.
    virtual bool keep(int fd) = 0;
};

} // namespace tesk::communication
