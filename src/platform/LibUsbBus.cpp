/*
 * Puts libusb-1.0 behind UsbBus. It maps libusb result codes to UsbStatus values and texts, opens
 * the first device matching a vendor and product, takes its bulk endpoints from the descriptors
 * and claims interface 0. One handle is held at a time: Open closes the previous one, and
 * ClearHalt, BulkWrite and BulkRead need a successful Open, otherwise they return Gone. Built
 * without LODESTRUM_HAVE_LIBUSB, a class of the same name answers Unsupported to everything.
 * SystemUsbBus hands out a fresh instance, each with its own context when libusb is present.
 */
#include "platform/UsbBus.h"

#ifdef LODESTRUM_HAVE_LIBUSB
#include <libusb.h>
#endif

namespace lodestrum::platform {

// Any status without its own case, Failed included, gets the generic text.
std::string UsbStatusText(UsbStatus status) {
    switch (status) {
    case UsbStatus::Ok: return "done";
    case UsbStatus::Timeout: return "timed out";
    case UsbStatus::Stall: return "the pipe stalled";
    case UsbStatus::Gone: return "the device was unplugged";
    case UsbStatus::Denied: return "no permission to use the device";
    case UsbStatus::NotFound: return "the device is not there";
    case UsbStatus::Busy: return "another program or driver holds the device";
    case UsbStatus::Unsupported: return "this build has no USB support (libusb-1.0)";
    default: return "the USB transfer failed";
    }
}

namespace {

#ifdef LODESTRUM_HAVE_LIBUSB

// Every libusb code not listed, such as an I/O error or an overflow, becomes Failed.
UsbStatus StatusOf(int code) {
    switch (code) {
    case LIBUSB_SUCCESS: return UsbStatus::Ok;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::Timeout;
    case LIBUSB_ERROR_PIPE: return UsbStatus::Stall;
    case LIBUSB_ERROR_NO_DEVICE: return UsbStatus::Gone;
    case LIBUSB_ERROR_ACCESS: return UsbStatus::Denied;
    case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::NotFound;
    case LIBUSB_ERROR_BUSY: return UsbStatus::Busy;
    default: return UsbStatus::Failed;
    }
}

class LibUsbBus final : public UsbBus {
public:
    // A failed init leaves Context null; List then returns nothing and Open returns Unsupported.
    LibUsbBus() {
        if (libusb_init(&Context) != LIBUSB_SUCCESS) Context = nullptr;
    }
    ~LibUsbBus() override {
        Close();
        if (Context) libusb_exit(Context);
    }

    std::vector<UsbDeviceInfo> List() override {
        std::vector<UsbDeviceInfo> found;
        if (!Context) return found;
        libusb_device** list = nullptr;
        // A negative count means libusb_get_device_list failed, so the loop does not run and the
        // list comes back empty. A device whose descriptor cannot be read is skipped.
        const ssize_t n = libusb_get_device_list(Context, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) == LIBUSB_SUCCESS)
                found.push_back({d.idVendor, d.idProduct});
        }
        // The 1 drops the list's reference to each device as the list is freed.
        if (list) libusb_free_device_list(list, 1);
        return found;
    }

    UsbStatus Open(uint16_t vendor, uint16_t product, uint8_t& in, uint8_t& out) override {
        Close();
        if (!Context) return UsbStatus::Unsupported;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(Context, &list);
        // Stays NotFound when no device matches. The loop ends once Handle is set, so only the
        // first match is tried.
        UsbStatus status = UsbStatus::NotFound;
        for (ssize_t i = 0; i < n && !Handle; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS ||
                d.idVendor != vendor || d.idProduct != product)
                continue;
            status = StatusOf(libusb_open(list[i], &Handle));
            // When libusb_open fails, Handle stays null; the code breaks out and Close below has
            // nothing to release.
            if (status != UsbStatus::Ok) break;
            // If the endpoints are not found, Handle is already set, so the loop still ends and
            // the failure path closes the handle.
            status = Endpoints(list[i], in, out);
        }
        if (list) libusb_free_device_list(list, 1);
        if (status != UsbStatus::Ok) {
            Close();
            return status;
        }
        // Auto-detach lets the claim succeed when a kernel driver is bound to interface 0; libusb
        // reattaches that driver when the interface is released.
        libusb_set_auto_detach_kernel_driver(Handle, 1);
        status = StatusOf(libusb_claim_interface(Handle, 0));
        if (status != UsbStatus::Ok) {
            Close();
            return status;
        }
        // Close releases interface 0 only when this flag is set, so a half-finished Open closes
        // the handle without a release.
        Claimed = true;
        return UsbStatus::Ok;
    }

    void Close() override {
        if (!Handle) return;
        if (Claimed) libusb_release_interface(Handle, 0);
        Claimed = false;
        libusb_close(Handle);
        Handle = nullptr;
    }

    UsbStatus ClearHalt(uint8_t endpoint) override {
        if (!Handle) return UsbStatus::Gone;
        return StatusOf(libusb_clear_halt(Handle, endpoint));
    }

    UsbStatus BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int& done,
                        unsigned timeoutMs) override {
        // done is zeroed before any early return, so the caller never reads a stale count.
        done = 0;
        if (!Handle) return UsbStatus::Gone;
        // libusb's transfer call takes a non-const buffer for both directions, hence the cast.
        return StatusOf(libusb_bulk_transfer(Handle, endpoint, const_cast<uint8_t*>(data), length,
                                             &done, timeoutMs));
    }

    UsbStatus BulkRead(uint8_t endpoint, uint8_t* data, int length, int& done,
                       unsigned timeoutMs) override {
        done = 0;
        if (!Handle) return UsbStatus::Gone;
        return StatusOf(libusb_bulk_transfer(Handle, endpoint, data, length, &done, timeoutMs));
    }

private:
    // The endpoints come from the descriptors rather than from a table, in
    // case a later revision of the cable moved them.
    UsbStatus Endpoints(libusb_device* device, uint8_t& in, uint8_t& out) {
        // Falls back to configuration 0 when the active descriptor cannot be had.
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
            libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS)
            return UsbStatus::Failed;
        bool haveIn = false, haveOut = false;
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
            const auto& alt = config->interface[0].altsetting[0];
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const auto& ep = alt.endpoint[e];
                // The low two bits of bmAttributes hold the transfer type, so interrupt and
                // isochronous endpoints are skipped.
                if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                // The first bulk IN and the first bulk OUT win: with addresses 0x81 and 0x02, in
                // becomes 0x81 and out becomes 0x02.
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) && !haveIn) {
                    in = ep.bEndpointAddress;
                    haveIn = true;
                } else if (!(ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) && !haveOut) {
                    out = ep.bEndpointAddress;
                    haveOut = true;
                }
            }
        }
        libusb_free_config_descriptor(config);
        // Missing either direction gives NotFound, and Open then closes the handle.
        return haveIn && haveOut ? UsbStatus::Ok : UsbStatus::NotFound;
    }

    libusb_context* Context = nullptr;
    libusb_device_handle* Handle = nullptr;
    bool Claimed = false;
};

#else

// With no libusb: List is empty, every operation answers Unsupported, and done is still zeroed.
class LibUsbBus final : public UsbBus {
public:
    std::vector<UsbDeviceInfo> List() override { return {}; }
    UsbStatus Open(uint16_t, uint16_t, uint8_t&, uint8_t&) override {
        return UsbStatus::Unsupported;
    }
    void Close() override {}
    UsbStatus ClearHalt(uint8_t) override { return UsbStatus::Unsupported; }
    UsbStatus BulkWrite(uint8_t, const uint8_t*, int, int& done, unsigned) override {
        done = 0;
        return UsbStatus::Unsupported;
    }
    UsbStatus BulkRead(uint8_t, uint8_t*, int, int& done, unsigned) override {
        done = 0;
        return UsbStatus::Unsupported;
    }
};

#endif

} // namespace

std::unique_ptr<UsbBus> SystemUsbBus() { return std::make_unique<LibUsbBus>(); }

} // namespace lodestrum::platform
