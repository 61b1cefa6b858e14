// The system backend: the Windows Runtime toast notifier, reached through combase.dll loaded at
// run time, so the program still starts where the Windows Runtime is missing.
#include <windows.h>
#include <inspectable.h>
#include <objbase.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <string>

#include "base/link_file.h"
#include "base/no_follow_tree.h"
#include "base/scoped_handle.h"
#include "base/user_rights.h"
#include "wintoast/wintoast.h"

namespace wintoast {

namespace {

using base::ComPtr;

// The Windows Runtime interfaces the backend calls, declared from their published ABI. Only
// the methods called are named; the vtable order is the interfaces' own.
struct HSTRING__;
using Hstring = HSTRING__*;

// Activation factory of the manager class. Only CreateToastNotifierWithId is called;
// CreateToastNotifier stays declared so that the called method keeps its vtable slot.
MIDL_INTERFACE("50AC103F-D235-4598-BBEF-98FE4D1A3AD4")
IToastManagerStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IInspectable** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(Hstring id, IInspectable** notifier) = 0;
};

// Reached from the notifier object through As; only Show is called, with the notification the
// factory below makes.
MIDL_INTERFACE("75927B93-03F3-41EC-91D3-6E5BAC1B38E7")
IToastNotifierAbi : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IInspectable* notification) = 0;
};

// Activation factory of the notification class; the loaded XML document is its content.
MIDL_INTERFACE("04124B20-82C6-4229-B109-FD9ED4662B53")
IToastFactory : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content, IInspectable** notification) = 0;
};

// Parses the rendered toast text into the document that Show activates.
MIDL_INTERFACE("6CD0E74E-EE65-4489-9EBF-CA43E87BA637")
IXmlDocumentIOAbi : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(Hstring xml) = 0;
};

// Passed to RoGetActivationFactory and to As; each id must match the interface it is used with, or
// the returned pointer is read through the wrong vtable.
constexpr GUID kIidToastManagerStatics = {0x50AC103F, 0xD235, 0x4598, {0xBB, 0xEF, 0x98, 0xFE, 0x4D, 0x1A, 0x3A, 0xD4}};
constexpr GUID kIidToastNotifier = {0x75927B93, 0x03F3, 0x41EC, {0x91, 0xD3, 0x6E, 0x5B, 0xAC, 0x1B, 0x38, 0xE7}};
constexpr GUID kIidToastFactory = {0x04124B20, 0x82C6, 0x4229, {0xB1, 0x09, 0xFD, 0x9E, 0xD4, 0x66, 0x2B, 0x53}};
constexpr GUID kIidXmlDocumentIO = {0x6CD0E74E, 0xEE65, 0x4489, {0x9E, 0xBF, 0xCA, 0x43, 0xE8, 0x7B, 0xA6, 0x37}};
// This one has no interface declared here: it is asked of the document only to get the object that
// CreateToastNotification takes as content.
constexpr GUID kIidXmlDocument = {0xF7F3A506, 0x1E87, 0x42D6, {0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54, 0x94}};
// The app user model id of a Start-menu link (System.AppUserModel.ID).
constexpr PROPERTYKEY kAppUserModelIdKey = {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

// Turned into an HSTRING by Runtime::String for each factory or activation call.
constexpr wchar_t kManagerClass[] = L"Windows.UI.Notifications.ToastNotificationManager";
constexpr wchar_t kNotificationClass[] = L"Windows.UI.Notifications.ToastNotification";
constexpr wchar_t kXmlDocumentClass[] = L"Windows.Data.Xml.Dom.XmlDocument";

// Holds combase.dll and four of its exports, looked up by name. Factory and Activate check
// loaded() first and return REGDB_E_CLASSNOTREG when any export is missing, so callers get an
// ordinary failing HRESULT rather than a call through a null pointer.
class Runtime {
 public:
  // The search is kept to the system directory. When the load fails the pointers stay null and
  // loaded() reports false.
  Runtime() : combase_(::LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (!combase_) return;
    get_factory_ = Proc<GetFactoryFn>("RoGetActivationFactory");
    activate_ = Proc<ActivateFn>("RoActivateInstance");
    create_string_ = Proc<CreateStringFn>("WindowsCreateString");
    delete_string_ = Proc<DeleteStringFn>("WindowsDeleteString");
  }
  bool loaded() const { return get_factory_ && activate_ && create_string_ && delete_string_; }

  // An HSTRING owner.
  class String {
   public:
    // The length is passed as well as the text. On failure value_ is set back to null, which
    // Factory and Activate turn into E_OUTOFMEMORY.
    String(const Runtime& rt, const std::wstring& text) : rt_(rt) {
      if (FAILED(rt.create_string_(text.c_str(), static_cast<UINT32>(text.size()), &value_))) value_ = nullptr;
    }
    ~String() {
      if (value_) rt_.delete_string_(value_);
    }
    // A copy would delete the same HSTRING twice.
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    Hstring get() const { return value_; }

   private:
    // Held by reference, so the Runtime must outlive every String made from it, since the
    // destructor calls through it.
    const Runtime& rt_;
    Hstring value_ = nullptr;
  };

  // Fetches the activation factory of class_id as interface iid into out; the class-name HSTRING
  // lives only for this call.
  template <typename T>
  HRESULT Factory(const wchar_t* class_id, REFIID iid, ComPtr<T>& out) const {
    if (!loaded()) return REGDB_E_CLASSNOTREG;
    String id(*this, class_id);
    if (!id.get()) return E_OUTOFMEMORY;
    return get_factory_(id.get(), iid, out.put_void());
  }
  // Makes a default instance of class_id; Show uses it for the XML document.
  HRESULT Activate(const wchar_t* class_id, ComPtr<IInspectable>& out) const {
    if (!loaded()) return REGDB_E_CLASSNOTREG;
    String id(*this, class_id);
    if (!id.get()) return E_OUTOFMEMORY;
    return activate_(id.get(), out.put());
  }

 private:
  using GetFactoryFn = HRESULT(WINAPI*)(Hstring, REFIID, void**);
  using ActivateFn = HRESULT(WINAPI*)(Hstring, IInspectable**);
  using CreateStringFn = HRESULT(WINAPI*)(const wchar_t*, UINT32, Hstring*);
  using DeleteStringFn = HRESULT(WINAPI*)(Hstring);

  // Looks up an export of combase and casts it to the given function type; an absent export gives
  // null, which loaded() then reports.
  template <typename F>
  F Proc(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(combase_.get(), name)));
  }

  // The four pointers below point into this module.
  base::ScopedModule combase_;
  GetFactoryFn get_factory_ = nullptr;
  ActivateFn activate_ = nullptr;
  CreateStringFn create_string_ = nullptr;
  DeleteStringFn delete_string_ = nullptr;
};

// COM for the calling thread for the length of one call.
class ComScope {
 public:
  // Joins the multithreaded apartment. If the thread is already in another apartment the call
  // fails with RPC_E_CHANGED_MODE, and the destructor then leaves COM alone.
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  // S_FALSE, returned when COM is already on in the same mode, also counts as success, so every
  // successful CoInitializeEx gets its matching CoUninitialize.
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }

 private:
  HRESULT hr_;
};

// Path of app_name plus ".lnk" in the user's Start-menu Programs folder, or an empty path when the
// folder cannot be found.
std::filesystem::path ShortcutPath(const std::wstring& app_name) {
  wchar_t* folder = nullptr;
  std::filesystem::path path;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &folder))) path = folder;
  ::CoTaskMemFree(folder);
  // Initialize turns this empty path into E_FAIL.
  if (path.empty()) return path;
  return path / (app_name + L".lnk");
}

// Builds a shell link that starts this executable, stamps it with the app user model id and saves
// it at link; returns the first failing HRESULT.
HRESULT CreateShortcut(const std::filesystem::path& link, const std::wstring& app_user_model_id) {
  wchar_t exe[MAX_PATH * 2] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  // A length equal to the buffer size means the path was cut short; GetLastError then holds
  // ERROR_INSUFFICIENT_BUFFER.
  if (length == 0 || length >= std::size(exe)) return HRESULT_FROM_WIN32(::GetLastError());
  ComPtr<IShellLinkW> shell_link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, shell_link.put_void());
  if (FAILED(hr)) return hr;
  shell_link->SetPath(exe);
  // The link starts the executable in its own folder.
  shell_link->SetWorkingDirectory(std::filesystem::path(exe).parent_path().c_str());
  // The id goes in through the link's property store, another interface of the same shell link
  // object.
  ComPtr<IPropertyStore> store = shell_link.As<IPropertyStore>(IID_IPropertyStore);
  if (!store) return E_NOINTERFACE;
  PROPVARIANT value;
  ::PropVariantInit(&value);
  value.vt = VT_LPWSTR;
  // pwszVal is not const, so the id's buffer is lent through a cast; the string must stay alive
  // until SetValue returns.
  value.pwszVal = const_cast<wchar_t*>(app_user_model_id.c_str());
  hr = store->SetValue(kAppUserModelIdKey, value);  // value is not owned: no PropVariantClear
  // Commit runs only when SetValue succeeded.
  if (SUCCEEDED(hr)) hr = store->Commit();
  if (FAILED(hr)) return hr;
  // The Start menu's folder is the user's to change: the file is written by its name into the
  // folder held from the drive root down, never through a link.
  return base::SaveShellLinkNoFollow(shell_link.get(), link.parent_path().wstring(), link.filename().wstring());
}

// The backend behind WinToast::instance. Each call sets up COM for its own length and asks combase
// for fresh factories; only the loaded Runtime is kept between calls.
class SystemBackend : public Backend {
 public:
  HRESULT Initialize(const std::wstring& app_name, const std::wstring& app_user_model_id,
                     ShortcutPolicy policy) override {
    ComScope com;
    // First whether the system has toasts at all, so that nothing is written where it has not.
    ComPtr<IToastManagerStatics> manager;
    HRESULT hr = runtime_.Factory(kManagerClass, kIidToastManagerStatics, manager);
    if (FAILED(hr)) return hr;
    // A success code that returns no object is still taken to mean toasts are missing.
    if (!manager) return E_NOINTERFACE;
    // Set even under kIgnore, which returns right after; a failure here stops initialisation.
    hr = ::SetCurrentProcessExplicitAppUserModelID(app_user_model_id.c_str());
    if (FAILED(hr)) return hr;
    if (policy == ShortcutPolicy::kIgnore) return S_OK;
    // The user's own Start menu: looked at and written with the user's rights.
    base::UserRightsScope rights("toast link");
    // A failed switch to the user's rights returns its Win32 error.
    if (!rights.ok()) return HRESULT_FROM_WIN32(rights.error());
    const std::filesystem::path link = ShortcutPath(app_name);
    if (link.empty()) return E_FAIL;
    // Judged as itself: a link at the name is neither followed nor taken for the shortcut.
    const DWORD found = base::PathAttributesNoFollow(link.wstring());
    // A plain file at the name is taken as the shortcut already present; it is neither opened nor
    // checked.
    if (base::IsPlainFile(found)) return S_OK;
    // Anything else found at the name is left in place; only a zero result goes on to the policy
    // check.
    if (found) return HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE);
    // kIgnore has returned already, so only kRequireCreate gets past this line to creation.
    if (policy == ShortcutPolicy::kRequireNoCreate) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return CreateShortcut(link, app_user_model_id);
  }

  // Builds and shows a toast in order: a notifier for the id, an XML document loaded with xml, a
  // notification made from that document, then Show. The first failing HRESULT is returned and
  // nothing is shown.
  HRESULT Show(const std::wstring& app_user_model_id, const std::wstring& xml) override {
    ComScope com;
    ComPtr<IToastManagerStatics> manager;
    HRESULT hr = runtime_.Factory(kManagerClass, kIidToastManagerStatics, manager);
    if (FAILED(hr)) return hr;
    Runtime::String id(runtime_, app_user_model_id);
    ComPtr<IInspectable> notifier_object;
    // Asked for as IInspectable, the type the declared out parameter has, then narrowed with As.
    hr = manager->CreateToastNotifierWithId(id.get(), notifier_object.put());
    if (FAILED(hr)) return hr;
    ComPtr<IToastNotifierAbi> notifier = notifier_object.As<IToastNotifierAbi>(kIidToastNotifier);
    if (!notifier) return E_NOINTERFACE;

    ComPtr<IInspectable> document;
    // A fresh document for each toast; nothing is reused between calls.
    hr = runtime_.Activate(kXmlDocumentClass, document);
    if (FAILED(hr)) return hr;
    ComPtr<IXmlDocumentIOAbi> loader = document.As<IXmlDocumentIOAbi>(kIidXmlDocumentIO);
    if (!loader) return E_NOINTERFACE;
    Runtime::String text(runtime_, xml);
    // Malformed XML fails here, before any notification is made.
    hr = loader->LoadXml(text.get());
    if (FAILED(hr)) return hr;
    ComPtr<IInspectable> content = document.As<IInspectable>(kIidXmlDocument);
    if (!content) return E_NOINTERFACE;

    ComPtr<IToastFactory> factory;
    hr = runtime_.Factory(kNotificationClass, kIidToastFactory, factory);
    if (FAILED(hr)) return hr;
    ComPtr<IInspectable> notification;
    hr = factory->CreateToastNotification(content.get(), notification.put());
    if (FAILED(hr)) return hr;
    // Show's own result is the result of the whole call.
    return notifier->Show(notification.get());
  }

 private:
  // Loaded once, when the backend is made, and kept for its lifetime.
  Runtime runtime_;
};

}  // namespace

// combase is loaded here, so a missing runtime shows only as a failing HRESULT from Initialize or
// Show.
std::unique_ptr<Backend> MakeSystemBackend() { return std::make_unique<SystemBackend>(); }

}  // namespace wintoast
