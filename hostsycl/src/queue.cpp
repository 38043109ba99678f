// Queues, command submission and execution, deferred work and asynchronous error delivery.
#include <cstring>
#include <iostream>
#include <mutex>

#include "state.hpp"

namespace hostsycl::detail {

// Runs a simulated device's deferred tasks in submission order until none are left, including
// tasks appended while it runs. The recursive exec_mutex lets only one thread drain at a time, and
// the same thread may lock it again. pending_mutex is held only while a task is popped, so submit
// can keep appending while a task runs.
void flush(device_impl& d) {
    std::lock_guard<std::recursive_mutex> exec(d.exec_mutex);
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(d.pending_mutex);
            if (d.pending.empty()) return;
            task = std::move(d.pending.front());
            d.pending.pop_front();
        }
        task();
    }
}

// The kernel counts as run even when fault 1 then skips it. Fault 1 reports an asynchronous error
// instead of running the command. Fault 2 runs it and then inverts the first bytes of each written
// buffer, so results come out wrong with no error.
void execute(device_impl& d, command& c) {
    if (c.is_kernel) {
        std::lock_guard<std::mutex> lock(d.mutex);
        ++d.kernels_run;
    }
    if (c.fault == 1) {
        push_async_error(std::make_exception_ptr(sycl::exception(
            sycl::make_error_code(static_cast<sycl::errc>(c.fault_code)), "Kernel failed on device " + d.name)));
        return;
    }
    try {
        // An exception from acquire or from the command becomes an asynchronous error and skips
        // the fault-2 step.
        for (auto& r : c.requirements) r.buffer->acquire(d, r.mode, r.no_init);
        c.run();
    } catch (...) {
        push_async_error(std::current_exception());
        return;
    }
    if (c.fault == 2) {
        for (auto& r : c.requirements) {
            // Read-only and empty buffers are left alone; for a 2-byte buffer n is 2, so only
            // those two bytes are inverted.
            if (r.mode == sycl::access_mode::read || r.buffer->bytes == 0) continue;
            std::byte* p = r.buffer->storage_on(d);
            const std::size_t n = std::min<std::size_t>(r.buffer->bytes, 4);
            for (std::size_t i = 0; i < n; ++i) p[i] = ~p[i];
        }
    }
}

// An injected fault fires when its `at` equals the new submission count: at 3 fires on the
// device's third kernel. The entry is erased so it fires once, and only the first match is used.
// throw_on_submit throws before anything is queued; the other faults are stored on the command for
// execute.
sycl::event submit(const std::shared_ptr<queue_impl>& qp, std::unique_ptr<command> c) {
    queue_impl& q = *qp;
    device_impl& d = *q.device;
    if (c->is_kernel) {
        std::lock_guard<std::mutex> lock(d.mutex);
        const std::size_t n = ++d.kernels_submitted;
        for (auto it = d.kernel_faults.begin(); it != d.kernel_faults.end(); ++it) {
            if (it->at != n) continue;
            const auto entry = *it;
            d.kernel_faults.erase(it);
            if (entry.fault == testing::kernel_fault::throw_on_submit)
                throw sycl::exception(sycl::make_error_code(entry.code), "Kernel submission failed on device " + d.name);
            c->fault = entry.fault == testing::kernel_fault::async_error ? 1 : 2;
            c->fault_code = static_cast<int>(entry.code);
            break;
        }
    }
    // A buffer last used on another simulated device: that device's work comes first.
    for (auto& r : c->requirements)
        if (auto other = r.buffer->pending_device(); other && other.get() != &d) flush(*other);

    // Non-simulated devices run the command at once under the queue's exec_mutex. The returned
    // event holds no device, so its wait does nothing.
    if (!d.simulated) {
        std::lock_guard<std::mutex> lock(q.exec_mutex);
        execute(d, *c);
        return sycl::event(nullptr, qp);
    }
    // Marking the buffers lets a later submit on another device flush this one first. The command
    // moves into a shared_ptr because std::function needs a copyable callable.
    for (auto& r : c->requirements) r.buffer->set_pending_device(q.device);
    std::shared_ptr<command> shared(std::move(c));
    {
        std::lock_guard<std::mutex> lock(d.pending_mutex);
        d.pending.emplace_back([dev = q.device, shared] { execute(*dev, *shared); });
    }
    return sycl::event(q.device, qp);
}

// Takes all pending errors from the shared list, so errors from any queue's work reach whichever
// handler delivers first.
void deliver(const sycl::async_handler& handler) {
    auto errors = take_async_errors();
    if (errors.empty()) return;
    if (handler) {
        handler(sycl::exception_list(std::move(errors)));
        return;
    }
    // Without a handler the errors are dropped; the process carries on.
    for (auto& e : errors) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::cerr << "hostsycl: unhandled asynchronous error: " << ex.what() << '\n';
        } catch (...) {
            std::cerr << "hostsycl: unhandled asynchronous error\n";
        }
    }
}

}  // namespace hostsycl::detail

namespace sycl {

using hostsycl::detail::device_impl;
using hostsycl::detail::queue_impl;

// While queue_failures is above zero, each construction uses one up and throws without counting a
// queue or making a queue_impl.
queue::queue(const device& d, const async_handler& h, const property_list& props) : props_(props) {
    if (!d.hostsycl_impl()) throw exception(make_error_code(errc::invalid), "Invalid device");
    device_impl& r = *d.hostsycl_impl();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.queue_failures > 0) {
            --r.queue_failures;
            throw exception(make_error_code(errc::runtime), "Queue construction failed on device " + r.name);
        }
        ++r.queues_created;
    }
    impl_ = std::make_shared<queue_impl>();
    impl_->device = d.hostsycl_impl();
    impl_->handler = h;
    impl_->in_order = props.has_property<property::queue::in_order>();
}

queue::queue(const queue& other) = default;
queue::queue(queue&& other) noexcept = default;
queue& queue::operator=(const queue& other) = default;
queue& queue::operator=(queue&& other) noexcept = default;

// Only the last copy of a simulated device's queue drains the device, and it drains that device's
// whole list. Every copy delivers pending errors, and anything the handler throws is swallowed.
queue::~queue() {
    if (!impl_) return;
    try {
        if (impl_.use_count() == 1 && impl_->device->simulated) hostsycl::detail::flush(*impl_->device);
        hostsycl::detail::deliver(impl_->handler);
    } catch (...) {
        // A handler that throws cannot leave a destructor.
    }
}

device queue::get_device() const { return device(impl_->device); }
context queue::get_context() const { return context(get_device()); }
backend queue::get_backend() const noexcept { return impl_->device->backend; }
bool queue::is_in_order() const { return impl_->in_order; }
std::shared_ptr<device_impl> queue::hostsycl_device() const { return impl_->device; }

// A command group that set no command gives a default event. The bound buffers move into the
// command so submit can flush and mark them.
event queue::finish(handler& h) {
    if (!h.command_) return event();
    h.command_->requirements = std::move(h.requirements_);
    return hostsycl::detail::submit(impl_, std::move(h.command_));
}

// Locking and releasing exec_mutex waits for a command that another thread is running in submit.
void queue::wait() {
    if (impl_->device->simulated) {
        hostsycl::detail::flush(*impl_->device);
    } else {
        // Another thread may be running a command of this queue right now.
        std::lock_guard<std::mutex> lock(impl_->exec_mutex);
    }
}

void queue::wait_and_throw() {
    wait();
    throw_asynchronous();
}

void queue::throw_asynchronous() { hostsycl::detail::deliver(impl_->handler); }

// This drains the whole device, not only this event's command.
void event::wait() {
    if (device_) hostsycl::detail::flush(*device_);
}

// If the queue is already gone, its errors stay in the list.
void event::wait_and_throw() {
    wait();
    if (auto q = queue_.lock()) hostsycl::detail::deliver(q->handler);
}

// The pointer is resolved on the handler's device when the buffer is bound. The recorded
// requirement is what execute acquires later.
std::byte* handler::hostsycl_bind(const std::shared_ptr<hostsycl::detail::buffer_impl>& b, access_mode mode, bool no_init) {
    std::byte* p = b->storage_on(*device_);
    requirements_.push_back({b, mode, no_init});
    return p;
}

// Alignment is at least 16. With 10 bytes used and align 8, align becomes 16, the offset is 16 and
// local_bytes_ becomes 16 + bytes.
std::size_t handler::hostsycl_local(std::size_t bytes, std::size_t align) {
    if (align < 16) align = 16;
    const std::size_t offset = (local_bytes_ + align - 1) / align * align;
    local_bytes_ = offset + bytes;
    return offset;
}

// A second command in the same group throws, and the first one is kept.
void handler::set_command(std::unique_ptr<hostsycl::detail::command> c) {
    if (command_) throw exception(make_error_code(errc::runtime), "A command group holds one command");
    command_ = std::move(c);
}

}  // namespace sycl
