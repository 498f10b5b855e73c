#pragma once
// The one async toolkit of vorn, over Boost.Asio coroutines and the one
// WaitQueue: the bounded channel (`Sender`/`Receiver`), the one-shot reply
// (`OneshotSender`/`OneshotReceiver`), the latest-value cell
// (`LatestSender`/`LatestReceiver`), the `Notify` wake-up, the semaphore, the
// broadcast channel and the FIFO mutex. Every wait completes on the awaiting
// coroutine's own executor and can be cancelled, so one value may be shared
// between threads and between runtimes. The runtime facade of hosket-api
// gives the same types under its own names.

#include "vorn_base/sync/broadcast.hpp"
#include "vorn_base/sync/channel.hpp"
#include "vorn_base/sync/latest.hpp"
#include "vorn_base/sync/mutex.hpp"
#include "vorn_base/sync/notify.hpp"
#include "vorn_base/sync/oneshot.hpp"
#include "vorn_base/sync/semaphore.hpp"
#include "vorn_base/sync/wait_queue.hpp"
