/*
 * Turns Win32, HRESULT and internet client error codes into English text without the system's own
 * message files. Two constant tables, ordered by code, hold the texts; the compiler checks their
 * order, because each lookup is a binary search that depends on it. FormatMessageA is the entry
 * point in the Windows API's form: it picks a table by the caller's flags and module handle, then
 * copies the text found into the caller's buffer. The lookups in namespace platform can also be
 * called directly, and they hand out pointers into the tables, or null for an unknown code. Only
 * FormatMessageA reports failures through the last error.
 */
#include "platform/base/msgtext.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace {

// One row of a message table. It stays a plain aggregate of constants, so that whole tables can be
// constexpr and their order can be checked while compiling. No row owns memory: the text is a
// string literal.
struct CodeText {
  // The search key, compared as an unsigned number. An HRESULT failure has its top bit set, so its
  // row belongs after the plain Win32 codes: 0x80004005 sorts above 5023, though as a signed
  // number it would be negative and sort below 0.
  DWORD code;
  // Ends in a null and lives as long as the process, so the lookups can return this pointer as it
  // is; callers must neither free it nor write through it. It is never null or empty in the rows
  // here, which keeps a null result free to mean "no such code" and a length of 0 free to mean
  // failure.
  const char* text;
};

// Makes a signed HRESULT constant usable as a table key. The cast keeps the 32 bits, so E_FAIL
// becomes 0x80004005 and not a negative number. It has to be explicit: inside the braces of a
// table row, turning a negative constant into an unsigned type is a narrowing conversion, which
// the language rejects.
constexpr DWORD H(HRESULT hr) { return static_cast<DWORD>(hr); }

// Sorted by code.
constexpr CodeText kSystemTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PASSWORD, "The specified network password is not correct."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_FILE_INVALID,
     "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT,
     "The registry is corrupted. The structure of one of the files containing registry data is "
     "corrupted, or the system's memory image of the file is corrupted, or the file could not be "
     "recovered because the alternate copy or log was absent or corrupted."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_DLL_NOT_FOUND, "One of the library files needed to run this application cannot be found."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_CONNECTION_INVALID, "An operation was attempted on a nonexistent network connection."},
    {ERROR_WRONG_PASSWORD, "Unable to update the password. The value provided as the current password is incorrect."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_UNSUPPORTED_TYPE, "Data of this type is not supported."},
    {ERROR_INVALID_DATATYPE, "The specified datatype is invalid."},
    {ERROR_INVALID_STATE, "The group or resource is not in the correct state to perform the requested operation."},

    {H(E_NOTIMPL), "Not implemented"},
    {H(E_NOINTERFACE), "No such interface supported"},
    {H(E_POINTER), "Invalid pointer"},
    {H(E_ABORT), "Operation aborted"},
    {H(E_FAIL), "Unspecified error"},
    {H(E_UNEXPECTED), "Catastrophic failure"},
    {H(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set."},
    {H(DISP_E_TYPEMISMATCH), "Type mismatch."},
    {H(REGDB_E_CLASSNOTREG), "Class not registered"},
    {H(CO_E_NOTINITIALIZED), "CoInitialize has not been called."},
    {H(NTE_BAD_UID), "Bad UID."},
    {H(NTE_BAD_HASH), "Bad Hash."},
    {H(NTE_BAD_KEY), "Bad Key."},
    {H(NTE_BAD_LEN), "Bad Length."},
    {H(NTE_BAD_DATA), "Bad Data."},
    {H(NTE_BAD_SIGNATURE), "Invalid Signature."},
    {H(NTE_BAD_VER), "Bad Version of provider."},
    {H(NTE_BAD_ALGID), "Invalid algorithm specified."},
    {H(NTE_BAD_FLAGS), "Invalid flags specified."},
    {H(NTE_BAD_TYPE), "Invalid type specified."},
    {H(NTE_BAD_KEY_STATE), "Key not valid for use in specified state."},
    {H(NTE_BAD_HASH_STATE), "Hash not valid for use in specified state."},
    {H(NTE_NO_KEY), "Key does not exist."},
    {H(NTE_NO_MEMORY), "Insufficient memory available for the operation."},
    {H(NTE_EXISTS), "Object already exists."},
    {H(NTE_PERM), "Access denied."},
    {H(NTE_NOT_FOUND), "Object was not found."},
    {H(NTE_DOUBLE_ENCRYPT), "Data already encrypted."},
    {H(NTE_BAD_PROVIDER), "Invalid provider specified."},
    {H(NTE_BAD_PROV_TYPE), "Invalid provider type specified."},
    {H(NTE_BAD_PUBLIC_KEY), "Provider's public key is invalid."},
    {H(NTE_BAD_KEYSET), "Keyset does not exist"},
    {H(NTE_PROV_TYPE_NOT_DEF), "Provider type not defined."},
    {H(NTE_PROV_TYPE_ENTRY_BAD), "Provider type as registered is invalid."},
    {H(NTE_KEYSET_NOT_DEF), "The keyset is not defined."},
    {H(NTE_KEYSET_ENTRY_BAD), "Keyset as registered is invalid."},
    {H(NTE_PROV_TYPE_NO_MATCH), "Provider type does not match registered value."},
    {H(NTE_SIGNATURE_FILE_BAD), "The digital signature file is corrupt."},
    {H(NTE_PROVIDER_DLL_FAIL), "Provider DLL failed to initialize correctly."},
    {H(NTE_PROV_DLL_NOT_FOUND), "Provider DLL could not be found."},
    {H(NTE_BAD_KEYSET_PARAM), "The Keyset parameter is invalid."},
    {H(NTE_FAIL), "An internal error occurred."},
    {H(NTE_SYS_ERR), "A base error occurred."},
    {H(NTE_SILENT_CONTEXT), "Provider could not perform the action since the context was acquired as silent."},
    {H(NTE_TOKEN_KEYSET_STORAGE_FULL),
     "The security token does not have storage space available for an additional container."},
    {H(NTE_TEMPORARY_PROFILE), "The profile for the user is a temporary profile."},
    {H(NTE_FIXEDPARAMETER), "The key parameters could not be set because the CSP uses fixed parameters."},
    {H(NTE_INVALID_HANDLE), "The supplied handle is invalid."},
    {H(NTE_INVALID_PARAMETER), "The parameter is incorrect."},
    {H(NTE_BUFFER_TOO_SMALL), "The buffer supplied to a function was too small."},
    {H(NTE_NOT_SUPPORTED), "The requested operation is not supported."},
    {H(NTE_NO_MORE_ITEMS), "No more data is available."},
    {H(NTE_BUFFERS_OVERLAP), "The supplied buffers overlap incorrectly."},
    {H(NTE_DECRYPTION_FAILURE), "The specified data could not be decrypted."},
    {H(NTE_INTERNAL_ERROR), "An internal consistency check failed."},
    {H(NTE_UI_REQUIRED), "This operation requires input from the user."},
    {H(NTE_HMAC_NOT_SUPPORTED), "The cryptographic provider does not support HMAC."},
    {H(NTE_DEVICE_NOT_READY), "The device that is required by this cryptographic provider is not ready for use."},
    {H(NTE_AUTHENTICATION_IGNORED),
     "The dictionary attack mitigation is triggered and the provided authorization was ignored by "
     "the provider."},
    {H(NTE_VALIDATION_FAILED), "The validation of the provided data failed the integrity or signature validation."},
    {H(NTE_INCORRECT_PASSWORD), "Incorrect password."},
    {H(NTE_ENCRYPTION_FAILURE), "Encryption failed."},
    {H(SEC_E_CONTEXT_EXPIRED), "The context has expired and can no longer be used."},
    {H(CRYPT_E_MSG_ERROR), "An error occurred while performing an operation on a cryptographic message."},
    {H(CRYPT_E_UNKNOWN_ALGO), "Unknown cryptographic algorithm."},
    {H(CRYPT_E_OID_FORMAT), "The object identifier is poorly formatted."},
    {H(CRYPT_E_INVALID_MSG_TYPE), "Invalid cryptographic message type."},
    {H(CRYPT_E_UNEXPECTED_ENCODING), "Unexpected cryptographic message encoding."},
    {H(CRYPT_E_AUTH_ATTR_MISSING), "The cryptographic message does not contain an expected authenticated attribute."},
    {H(CRYPT_E_HASH_VALUE), "The hash value is not correct."},
    {H(CRYPT_E_INVALID_INDEX), "The index value is not valid."},
    {H(CRYPT_E_ALREADY_DECRYPTED), "The content of the cryptographic message has already been decrypted."},
    {H(CRYPT_E_NOT_DECRYPTED), "The content of the cryptographic message has not been decrypted yet."},
    {H(CRYPT_E_RECIPIENT_NOT_FOUND), "The enveloped-data message does not contain the specified recipient."},
    {H(CRYPT_E_CONTROL_TYPE), "Invalid control type."},
    {H(CRYPT_E_ISSUER_SERIALNUMBER), "Invalid issuer and/or serial number."},
    {H(CRYPT_E_SIGNER_NOT_FOUND), "Cannot find the original signer."},
    {H(CRYPT_E_ATTRIBUTES_MISSING), "The cryptographic message does not contain all of the requested attributes."},
    {H(CRYPT_E_STREAM_MSG_NOT_READY), "The streamed cryptographic message is not ready to return data."},
    {H(CRYPT_E_STREAM_INSUFFICIENT_DATA),
     "The streamed cryptographic message requires more data to complete the decode operation."},
    {H(CRYPT_E_BAD_LEN), "The length specified for the output data was insufficient."},
    {H(CRYPT_E_BAD_ENCODE), "An error occurred during encode or decode operation."},
    {H(CRYPT_E_FILE_ERROR), "An error occurred while reading or writing to a file."},
    {H(CRYPT_E_NOT_FOUND), "Cannot find object or property."},
    {H(CRYPT_E_EXISTS), "The object or property already exists."},
    {H(CRYPT_E_NO_PROVIDER), "No provider was specified for the store or object."},
    {H(CRYPT_E_SELF_SIGNED), "The specified certificate is self signed."},
    {H(CRYPT_E_DELETED_PREV), "The previous certificate or certificate revocation list (CRL) context was deleted."},
    {H(CRYPT_E_NO_MATCH), "Cannot find the requested object."},
    {H(CRYPT_E_UNEXPECTED_MSG_TYPE),
     "The type of the cryptographic message being decoded is different than what was expected."},
    {H(CRYPT_E_NO_KEY_PROPERTY), "The certificate does not have a property that references a private key."},
    {H(CRYPT_E_NO_DECRYPT_CERT), "Cannot find the certificate and private key for decryption."},
    {H(CRYPT_E_BAD_MSG), "Not a cryptographic message or the cryptographic message is not formatted correctly."},
    {H(CRYPT_E_NO_SIGNER), "The signed cryptographic message does not have a signer for the specified signer index."},
    {H(CRYPT_E_PENDING_CLOSE), "Final closure is pending until additional frees or closes."},
    {H(CRYPT_E_REVOKED), "The certificate is revoked."},
    {H(CRYPT_E_NO_REVOCATION_DLL), "No Dll or exported function was found to verify revocation."},
    {H(CRYPT_E_NO_REVOCATION_CHECK), "The revocation function was unable to check revocation for the certificate."},
    {H(CRYPT_E_REVOCATION_OFFLINE),
     "The revocation function was unable to check revocation because the revocation server was offline."},
    {H(CRYPT_E_NOT_IN_REVOCATION_DATABASE), "The certificate is not in the revocation server's database."},
    {H(CRYPT_E_INVALID_NUMERIC_STRING), "The string contains a non-numeric character."},
    {H(CRYPT_E_INVALID_PRINTABLE_STRING), "The string contains a non-printable character."},
    {H(CRYPT_E_INVALID_IA5_STRING), "The string contains a character not in the 7 bit ASCII character set."},
    {H(CRYPT_E_INVALID_X500_STRING),
     "The string contains an invalid X500 name attribute key, oid, value or delimiter."},
    {H(CRYPT_E_NOT_CHAR_STRING),
     "The dwValueType for the CERT_NAME_VALUE is not one of the character strings. Most likely it "
     "is either a CERT_RDN_ENCODED_BLOB or CERT_RDN_OCTET_STRING."},
    {H(CRYPT_E_FILERESIZED),
     "The Put operation cannot continue. The file needs to be resized. However, there is already a "
     "signature present. A complete signing operation must be done."},
    {H(CRYPT_E_SECURITY_SETTINGS), "The cryptographic operation failed due to a local security option setting."},
    {H(CRYPT_E_NO_VERIFY_USAGE_DLL), "No DLL or exported function was found to verify subject usage."},
    {H(CRYPT_E_NO_VERIFY_USAGE_CHECK), "The called function was unable to do a usage check on the subject."},
    {H(CRYPT_E_VERIFY_USAGE_OFFLINE),
     "Since the server was offline, the called function was unable to complete the usage check."},
    {H(CRYPT_E_NOT_IN_CTL), "The subject was not found in a Certificate Trust List (CTL)."},
    {H(CRYPT_E_NO_TRUSTED_SIGNER),
     "None of the signers of the cryptographic message or certificate trust list is trusted."},
    {H(CRYPT_E_MISSING_PUBKEY_PARA), "The public key's algorithm parameters are missing."},
    {H(CRYPT_E_OSS_ERROR), "OSS Certificate encode/decode error code base."},
    {H(CRYPT_E_ASN1_ERROR), "ASN1 Certificate encode/decode error code base."},
    {H(CRYPT_E_ASN1_INTERNAL), "ASN1 internal encode or decode error."},
    {H(CRYPT_E_ASN1_EOD), "ASN1 unexpected end of data."},
    {H(CRYPT_E_ASN1_CORRUPT), "ASN1 corrupted data."},
    {H(CRYPT_E_ASN1_LARGE), "ASN1 value too large."},
    {H(CRYPT_E_ASN1_CONSTRAINT), "ASN1 constraint violated."},
    {H(CRYPT_E_ASN1_MEMORY), "ASN1 out of memory."},
    {H(CRYPT_E_ASN1_OVERFLOW), "ASN1 buffer overflow."},
    {H(CRYPT_E_ASN1_BADPDU), "ASN1 function not supported for this PDU."},
    {H(CRYPT_E_ASN1_BADARGS), "ASN1 bad arguments to function call."},
    {H(CRYPT_E_ASN1_BADREAL), "ASN1 bad real value."},
    {H(CRYPT_E_ASN1_BADTAG), "ASN1 bad tag value met."},
    {H(CRYPT_E_ASN1_CHOICE), "ASN1 bad choice value."},
    {H(CRYPT_E_ASN1_RULE), "ASN1 bad encoding rule."},
    {H(CRYPT_E_ASN1_UTF8), "ASN1 bad unicode (UTF8)."},
    {H(CRYPT_E_ASN1_PDU_TYPE), "ASN1 bad PDU type."},
    {H(CRYPT_E_ASN1_NYI), "ASN1 not yet implemented."},
    {H(CRYPT_E_ASN1_EXTENDED), "ASN1 skipped unknown extension(s)."},
    {H(CRYPT_E_ASN1_NOEOD), "ASN1 end of data expected"},
    {H(CERTSRV_E_INVALID_CA_CERTIFICATE), "The certification authority's certificate contains invalid data."},
    {H(CERTSRV_E_UNSUPPORTED_CERT_TYPE), "The requested certificate template is not supported by this CA."},
    {H(TRUST_E_SYSTEM_ERROR), "A system-level error occurred while verifying trust."},
    {H(TRUST_E_NO_SIGNER_CERT), "The certificate for the signer of the message is invalid or not found."},
    {H(TRUST_E_COUNTER_SIGNER), "One of the counter signatures was invalid."},
    {H(TRUST_E_CERT_SIGNATURE), "The signature of the certificate cannot be verified."},
    {H(TRUST_E_TIME_STAMP), "The timestamp signature and/or certificate could not be verified or is malformed."},
    {H(TRUST_E_BAD_DIGEST), "The digital signature of the object did not verify."},
    {H(TRUST_E_BASIC_CONSTRAINTS), "A certificate's basic constraint extension has not been observed."},
    {H(TRUST_E_FINANCIAL_CRITERIA), "The certificate does not meet or contain the financial extensions."},
    {H(TRUST_E_PROVIDER_UNKNOWN), "Unknown trust provider."},
    {H(TRUST_E_ACTION_UNKNOWN),
     "The trust verification action specified is not supported by the specified trust provider."},
    {H(TRUST_E_SUBJECT_FORM_UNKNOWN),
     "The form specified for the subject is not one supported or known by the specified trust provider."},
    {H(TRUST_E_SUBJECT_NOT_TRUSTED), "The subject is not trusted for the specified action."},
    {H(TRUST_E_NOSIGNATURE), "No signature was present in the subject."},
    {H(CERT_E_EXPIRED),
     "A required certificate is not within its validity period when verifying against the current "
     "system clock or the timestamp in the signed file."},
    {H(CERT_E_VALIDITYPERIODNESTING), "The validity periods of the certification chain do not nest correctly."},
    {H(CERT_E_ROLE), "A certificate that can only be used as an end-entity is being used as a CA or vice versa."},
    {H(CERT_E_PATHLENCONST), "A path length constraint in the certification chain has been violated."},
    {H(CERT_E_CRITICAL), "A certificate contains an unknown extension that is marked 'critical'."},
    {H(CERT_E_PURPOSE), "A certificate being used for a purpose other than the ones specified by its CA."},
    {H(CERT_E_ISSUERCHAINING), "A parent of a given certificate in fact did not issue that child certificate."},
    {H(CERT_E_MALFORMED),
     "A certificate is missing or has an empty value for an important field, such as a subject or "
     "issuer name."},
    {H(CERT_E_UNTRUSTEDROOT),
     "A certificate chain processed, but terminated in a root certificate which is not trusted by "
     "the trust provider."},
    {H(CERT_E_CHAINING), "A certificate chain could not be built to a trusted root authority."},
    {H(TRUST_E_FAIL), "Generic trust failure."},
    {H(CERT_E_REVOKED), "A certificate was explicitly revoked by its issuer."},
    {H(CERT_E_UNTRUSTEDTESTROOT),
     "The certification path terminates with the test root which is not trusted with the current "
     "policy settings."},
    {H(CERT_E_REVOCATION_FAILURE),
     "The revocation process could not continue - the certificate(s) could not be checked."},
    {H(CERT_E_CN_NO_MATCH), "The certificate's CN name does not match the passed value."},
    {H(CERT_E_WRONG_USAGE), "The certificate is not valid for the requested usage."},
    {H(TRUST_E_EXPLICIT_DISTRUST), "The certificate was explicitly marked as untrusted by the user."},
    {H(CERT_E_UNTRUSTEDCA),
     "A certification chain processed correctly, but one of the CA certificates is not trusted by "
     "the policy provider."},
    {H(CERT_E_INVALID_POLICY), "The certificate has invalid policy."},
    {H(CERT_E_INVALID_NAME),
     "The certificate has an invalid name. The name is not included in the permitted list or is "
     "explicitly excluded."},
    {H(SCARD_W_WRONG_CHV), "The card cannot be accessed because the wrong PIN was presented."},
    {H(SCARD_W_CANCELLED_BY_USER), "The action was cancelled by the user."},
};

// Sorted by code. The internet client's texts, including the request-level codes of the HTTP
// client that share this range.
constexpr CodeText kWinInetTexts[] = {
    {12001, "No more handles could be generated at this time."},
    {12002, "The operation timed out"},
    {12003,
     "An extended error was returned from the server. This is typically a string or buffer containing a verbose error "
     "message."},
    {12004, "An internal error occurred."},
    {12005, "The URL is invalid."},
    {12006, "The URL does not use a recognized protocol"},
    {12007, "The server name or address could not be resolved"},
    {12008, "A protocol with the required capabilities was not found"},
    {12009, "The option is invalid"},
    {12010, "The length is incorrect for the option type"},
    {12011, "The option value cannot be set"},
    {12012, "Internet client support has been shut down"},
    {12013, "The user name was not allowed"},
    {12014, "The password was not allowed"},
    {12015, "The login request was denied"},
    {12016, "The requested operation is invalid"},
    {12017, "The operation has been canceled"},
    {12018, "The supplied handle is the wrong type for the requested operation"},
    {12019, "The handle is in the wrong state for the requested operation"},
    {12020, "The request cannot be made on a Proxy session"},
    {12021, "The registry value could not be found"},
    {12022, "The registry parameter is incorrect"},
    {12023, "Direct Internet access is not available"},
    {12024, "No context value was supplied"},
    {12025, "No status callback was supplied"},
    {12026, "There are outstanding requests"},
    {12027, "The information format is incorrect"},
    {12028, "The requested item could not be found"},
    {12029, "A connection with the server could not be established"},
    {12030, "The connection with the server was terminated abnormally"},
    {12031, "The connection with the server was reset"},
    {12032, "The action must be retried"},
    {12033, "The proxy request is invalid"},
    {12034, "User interaction is required to complete the operation"},
    {12036, "The handle already exists"},
    {12037, "The date in the certificate is invalid or has expired"},
    {12038, "The host name in the certificate is invalid or does not match"},
    {12039, "A redirect request will change a non-secure to a secure connection"},
    {12040, "A redirect request will change a secure to a non-secure connection"},
    {12041, "Mixed secure and non-secure connections"},
    {12042, "Changing to non-secure post"},
    {12043, "Data is being posted on a non-secure connection"},
    {12044, "A certificate is required to complete client authentication"},
    {12045, "The certificate authority is invalid or incorrect"},
    {12046, "Client authentication has not been correctly installed"},
    {12047, "An error has occurred in an asynchronous thread of the internet client. You may need to restart"},
    {12048, "The protocol scheme has changed during a redirect operation"},
    {12049, "There are operations awaiting retry"},
    {12050, "The operation must be retried"},
    {12051, "There are no new cache containers"},
    {12052, "A security zone check indicated the operation failed"},
    {12053, "Please insert the CD-ROM"},
    {12055, "The SSL certificate contains errors."},
    {12056, "The SSL certificate was not revoked."},
    {12057, "The revocation status of the SSL certificate could not be checked."},
    {12100, "This function cannot be called before the session is opened."},
    {12101, "This function cannot be called before the request is sent."},
    {12102, "This function cannot be called after the request has been sent."},
    {12103, "This function cannot be called after the session has been opened."},
    {12110, "There is already an FTP request in progress on this session"},
    {12111, "The FTP session was terminated"},
    {12112, "FTP Passive mode is not available"},
    {12130, "A gopher protocol error occurred"},
    {12131, "The locator must be for a file"},
    {12132, "An error was detected while parsing the data"},
    {12133, "There is no more data"},
    {12134, "The locator is invalid"},
    {12135, "The locator type is incorrect for this operation"},
    {12136, "The request must be for a gopher server"},
    {12137, "The requested attribute was not found"},
    {12138, "The locator type is not recognized"},
    {12150, "The requested header was not found"},
    {12151, "The server does not support the requested protocol level"},
    {12152, "The server returned an invalid or unrecognized response"},
    {12153, "The supplied HTTP header is invalid"},
    {12154, "The request for a HTTP header is invalid"},
    {12155, "The HTTP header already exists"},
    {12156, "The HTTP redirect request failed"},
    {12157, "An error occurred in the secure channel support"},
    {12158, "The file could not be written to the cache"},
    {12159, "The TCP/IP protocol is not installed properly"},
    {12160, "The HTTP request was not redirected"},
    {12161, "A cookie from the server must be confirmed by the user"},
    {12162, "A cookie from the server has been declined acceptance"},
    {12163, "The Internet connection has been lost"},
    {12164, "The Web site or server indicated is unreachable"},
    {12165, "The designated proxy server cannot be reached"},
    {12166, "There was an error in the automatic configuration script"},
    {12167, "The automatic configuration script could not be downloaded"},
    {12168, "The redirection requires user confirmation"},
    {12169, "SSL certificate is invalid"},
    {12170, "SSL certificate was revoked"},
    {12171, "The function failed due to a security check"},
    {12172, "Initialization of the internet client has not occurred"},
    {12173, "The operation requires single sign-on authentication"},
    {12174, "Login failed and the client should display the entity body to the user"},
};

// Tells whether the codes rise strictly from row to row. Equal neighbours count as a failure too,
// since the search stops at the first of two equal codes and the second text could never be
// reached. Taking the array by reference lets the compiler deduce N, so no row count has to be
// kept in step with a table.
template <size_t N>
constexpr bool SortedByCode(const CodeText (&table)[N]) {
  // Starts at 1 so that the row before is always there; a table of one row skips the loop and
  // counts as sorted. Gaps are fine: 12034 followed by 12036 passes, while 12036 followed by
  // 12034, or 12034 given twice, fails.
  for (size_t i = 1; i < N; ++i)
    if (table[i - 1].code >= table[i].code) return false;
  return true;
}
// Stops the build when a row is added out of place, which would otherwise show only at run time as
// codes that are in the table and yet not found. A new row goes where its numeric value belongs,
// not where its name or topic would suggest: for an HRESULT that is the value after H() has made
// it unsigned.
static_assert(SortedByCode(kSystemTexts) && SortedByCode(kWinInetTexts));

// Finds the text of exactly this code, or null. It relies on the strict order asserted above and
// takes a number of steps that grows with the logarithm of the table's size. The code is compared
// whole: an HRESULT that wraps a Win32 code has to be reduced to its low 16 bits by the caller
// first, as SystemMessageText does.
template <size_t N>
const char* Find(const CodeText (&table)[N], DWORD code) {
  // Gives the first row whose code is not below the one sought, which is not yet a match. The
  // comparison takes a row on the left and a bare code on the right, the order in which
  // std::lower_bound passes them, so no dummy row has to be built for the search.
  const auto it =
      std::lower_bound(std::begin(table), std::end(table), code, [](const CodeText& e, DWORD c) { return e.code < c; });
  // The end test must come first, because the end iterator has no row to read. For 12175, above
  // the last row of the internet table, the search ends there and the result is null. For 12035,
  // which has no row, it stops at 12036; the codes differ, so the result is null again and not the
  // neighbour's text.
  return it != std::end(table) && it->code == code ? it->text : nullptr;
}

// Only the address of this variable matters; its value is neither set nor read here. Having static
// storage, it keeps one address for the whole run, and no other living object can share it, which
// is what makes it usable as a handle.
int g_winInetModuleTag;

}  // namespace

namespace platform {

// Gives the handle that selects the internet client's texts in FormatMessageA, which compares its
// `source` with this very value. Nothing is loaded by the call and there is nothing to release:
// the handle is a marker, never null and the same at each call.
HMODULE WinInetModule() { return &g_winInetModuleTag; }

// Looks up a code as the system would name it: a plain Win32 code, an HRESULT with a row of its
// own, or an HRESULT that wraps a Win32 or internet client code. A bare internet client code is
// not answered here: 12002 gives null, while the same code wrapped as 0x80072EE2 gives its text.
// Keeping the bare form out leaves those numbers to callers that ask for the internet client's
// table by name.
const char* SystemMessageText(DWORD code) {
  // An HRESULT of facility Win32 (0x8007xxxx) carries a Win32 code and shares its text.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    // The mask drops the 0x8007 prefix and leaves the wrapped code: 0x80070005 becomes 5 and gives
    // "Access is denied." For 0x80072EE2 the low part is 12002, which this table lacks, so the
    // next lookup supplies "The operation timed out". The system table is asked first and would
    // win if a code were ever added to both.
    if (const char* t = Find(kSystemTexts, code & 0xFFFFu)) return t;
    // The HTTP client's codes (12000 to 12174) keep their texts in an HRESULT too.
    if (const char* t = Find(kWinInetTexts, code & 0xFFFFu)) return t;
  }
  // Serves the codes that are not of the 0x8007 form, searched whole: 5 finds its Win32 row and
  // 0x80004005 finds "Unspecified error". A 0x8007 code whose low part is in neither table arrives
  // here as well; the system table has no row under such a full value, so the answer is null.
  return Find(kSystemTexts, code);
}

// Takes the bare code only. The wrapped form 0x80072EE2 is far above the last row and gives null,
// where 12002 gives the text; SystemMessageText is the one that unwraps.
const char* WinInetMessageText(DWORD code) { return Find(kWinInetTexts, code); }

}  // namespace platform

// Covers the part of the Windows call that copies a fixed text into a buffer the caller owns. The
// language is ignored, as the texts exist in English only. The arguments are ignored too, so
// placeholders such as %1 in a text are copied as they stand, whether or not the caller asked for
// inserts to be left alone. Returns the number of characters written without the ending null, or 0
// with the last error set. On success the last error is left untouched and no line break is added
// to the text.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD /*languageId*/, LPSTR buffer, DWORD size,
                     void* /*arguments*/) {
  // Both flags change what a parameter means, so they are refused before anything is read or
  // written. With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really the address of a pointer that
  // should receive new memory, and copying text there would overwrite the caller's pointer and
  // what lies after it. With FORMAT_MESSAGE_FROM_STRING, `source` is a text to format and not a
  // module.
  if ((flags & (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING)) != 0 || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Stays null until one of the sources the caller allowed knows the code. If the flags name
  // neither a module nor the system, both lookups are skipped and the call ends as for an unknown
  // message.
  const char* text = nullptr;
  // The internet table is used only when the caller both sets the flag and passes the handle from
  // WinInetModule(). Any other module, or a null `source`, is no error by itself: the step is
  // passed over and the system's texts may still answer.
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 && source == platform::WinInetModule())
    text = platform::WinInetMessageText(messageId);
  // A fallback, tried only if the module had no text, so the module's wording wins when both flags
  // are set. With both flags, 12002 is answered by the module, 5 falls through to the system's
  // "Access is denied.", and 0x80072EE2, which the module lookup does not know in its wrapped
  // form, gets its text here as well.
  if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) text = platform::SystemMessageText(messageId);
  if (text == nullptr) {
    // Says that the code has no text, as distinct from a bad call or a small buffer, so a caller
    // can fall back to showing the number. This replaces the thread's last error: a caller that
    // still needs the earlier one must have saved it before the call.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const size_t len = std::strlen(text);
  // `size` counts the ending null, hence the extra 1. "Access is denied." has 17 characters, so a
  // size of 17 is refused and 18 is enough. A size of 0 is always refused, as even an empty text
  // would need one character.
  if (len + 1 > size) {
    // The text is never cut to fit: on this path the buffer keeps its former contents, so a caller
    // must test for 0 before reading it. The size needed is not reported; a caller can only try
    // again with a larger buffer.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Copies the ending null together with the text, so the buffer holds a complete C string. The
  // check above has already made sure that len + 1 characters fit.
  std::memcpy(buffer, text, len + 1);
  // Leaves the null out of the count: 17 for "Access is denied.", though 18 characters were
  // written. Since no text in the tables is empty, a successful call never returns 0 and the value
  // alone tells success from failure. The narrowing to DWORD loses nothing, as the texts are short
  // literals.
  return static_cast<DWORD>(len);
}
