// Minimal kernel driver for tests of the VT probe: it creates \Device\InfoDriver with the
// DOS name InfoDriver and answers the probe's control code with "switched on" when the
// request word is the agreed one, 0 otherwise.
#include <ntddk.h>

// The control code the probe sends; any other code is refused with STATUS_INVALID_DEVICE_REQUEST.
#define VT_CONTROL_CODE 0x222000
#define VT_REQUEST_WORD 0x56540001u
#define VT_ANSWER_ON 0x2000u

// Kept in static storage because OnUnload needs the link name again to delete it.
static UNICODE_STRING g_device_name;
static UNICODE_STRING g_link_name;

// Returns the status it completes with, so a dispatch routine can hand back its result directly;
// `information` is the byte count reported to the caller: 4 for an answer, 0 otherwise.
static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static NTSTATUS NTAPI OnCreateClose(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI OnControl(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Both buffers must hold at least one ULONG, since the word is read and the answer written in
  // the same place.
  if (stack->Parameters.DeviceIoControl.IoControlCode != VT_CONTROL_CODE ||
      stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  // The answer overwrites the request word in the system buffer: the agreed word becomes
  // VT_ANSWER_ON, any other word becomes 0.
  ULONG* word = (ULONG*)irp->AssociatedIrp.SystemBuffer;
  *word = *word == VT_REQUEST_WORD ? VT_ANSWER_ON : 0;
  return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
}

// The link goes before the device it points to.
static VOID NTAPI OnUnload(PDRIVER_OBJECT driver) {
  IoDeleteSymbolicLink(&g_link_name);
  if (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  (void)registry_path;
  RtlInitUnicodeString(&g_device_name, L"\\Device\\InfoDriver");
  RtlInitUnicodeString(&g_link_name, L"\\DosDevices\\InfoDriver");
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = IoCreateDevice(driver, 0, &g_device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&g_link_name, &g_device_name);
  // Without this, a failed link would leave a device behind after DriverEntry fails, with no
  // unload to remove it.
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  // Handlers are set only after both objects exist, so a failed start leaves nothing that could
  // dispatch.
  driver->MajorFunction[IRP_MJ_CREATE] = OnCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = OnCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = OnControl;
  driver->DriverUnload = OnUnload;
  return STATUS_SUCCESS;
}
