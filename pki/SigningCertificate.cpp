/*
 * Converts signing-certificate values to and from their ASN.1 records, and those records to and
 * from DER. Encoding runs the FillRecord overloads inside an arena, from the certificate list down
 * to each identifier, its hash and its optional issuer and serial; decoding runs the ReadRecord
 * overloads over the same levels. The bits in a record's `m` say which optional fields are
 * present, so each filler clears `m` before a helper adds a bit. Readers build a local value and
 * assign it last, so a throw leaves the caller's value as it was. Two further decoders handle a
 * content type OID and a sequence of certificates without such records.
 */
#include "pki/SigningCertificate.h"

#include "asn1/runtime/rtbersrc/asn1ber.h"
#include "pki/Asn1Wrap.h"
#include "platform/cert/der.h"

namespace Tessaviro::ASN1 {

using namespace asn1data;

// The serial number goes through the integer comparison instead of plain blob equality.
bool CIssuerSerial::operator==(const CIssuerSerial& o) const {
  return issuer == o.issuer && IntegerBlobsEqual(serialNumber, o.serialNumber);
}

void FillRecord(ASN1RunContext* arena, const CIssuerSerial& value, ASN1T_IssuerSerial& record) {
  // An empty blob holds no number to write, so it is refused before the record is touched.
  if (value.serialNumber.cbData() == 0) ThrowHr(E_INVALIDARG);
  record.m = 0;
  FillRecord(arena, value.issuer, record.issuer);
  // The record keeps the serial as text. The converted text is only a temporary, so the record
  // must point to a copy on the arena.
  record.serialNumber = CopyTextToArena(arena, BlobToIntegerText(value.serialNumber));
}

void ReadRecord(const ASN1T_IssuerSerial& record, CIssuerSerial& value) {
  CIssuerSerial read;
  ReadRecord(record.issuer, read.issuer);
  read.serialNumber = IntegerTextToBlob(record.serialNumber);
  value = read;
}

namespace {

// The optional issuerSerial of an identifier record, both ways.
template <typename Record>
void FillIssuerSerial(ASN1RunContext* arena, const std::optional<CIssuerSerial>& value, Record& record) {
  // With no value the presence bit is left alone, so the caller must have set `m` to 0 beforehand.
  if (!value) return;
  FillRecord(arena, *value, record.issuerSerial);
  // Added with |= because a version 2 identifier may already have its hashAlgorithmPresent bit
  // set; a plain assignment would drop the algorithm from the encoding.
  record.m |= Record::issuerSerialPresent;
}

template <typename Record>
std::optional<CIssuerSerial> ReadIssuerSerial(const Record& record) {
  // The bit alone decides; the issuerSerial field is not looked at when it is clear.
  if (!(record.m & Record::issuerSerialPresent)) return std::nullopt;
  CIssuerSerial value;
  ReadRecord(record.issuerSerial, value);
  return value;
}

}  // namespace

void FillRecord(ASN1RunContext* arena, const CESSCertID& value, ASN1T_ESSCertID& record) {
  record.m = 0;
  CopyBlobToArena(arena, record.certHash, value.certHash);
  FillIssuerSerial(arena, value.issuerSerial, record);
}

void ReadRecord(const ASN1T_ESSCertID& record, CESSCertID& value) {
  CESSCertID read;
  read.certHash = BlobOf(record.certHash);
  read.issuerSerial = ReadIssuerSerial(record);
  value = read;
}

void FillRecord(ASN1RunContext* arena, const CESSCertIDv2& value, ASN1T_ESSCertIDv2& record) {
  // Must come before both optional fields, since each of them only adds its bit.
  record.m = 0;
  // SHA-256 is the DEFAULT: never written, whatever parameters it was given.
  if (value.hashAlgorithm.GetAlgorithm() != szOID_SHA256) {
    value.hashAlgorithm.FillRecord(arena, record.hashAlgorithm);
    record.m |= ASN1T_ESSCertIDv2::hashAlgorithmPresent;
  }
  CopyBlobToArena(arena, record.certHash, value.certHash);
  FillIssuerSerial(arena, value.issuerSerial, record);
}

void ReadRecord(const ASN1T_ESSCertIDv2& record, CESSCertIDv2& value) {
  CESSCertIDv2 read;
  // Without the bit the algorithm stays as a new CESSCertIDv2 has it. A SHA-256 that is written
  // out is accepted and kept with its parameters, though FillRecord leaves it out when the value
  // is encoded again.
  if (record.m & ASN1T_ESSCertIDv2::hashAlgorithmPresent) {
    CAlgorithmIdentifier algorithm;
    algorithm.ReadRecord(record.hashAlgorithm);
    read.hashAlgorithm = algorithm;
  }
  read.certHash = BlobOf(record.certHash);
  read.issuerSerial = ReadIssuerSerial(record);
  value = read;
}

void FillRecord(ASN1RunContext* arena, const COtherCertID& value, ASN1T_OtherCertID& record) {
  // A hash with no chosen alternative has nothing to encode as a CHOICE, so it is refused here
  // before the record is changed.
  if (value.otherCertHash.Index() == COtherHash::kNone) ThrowHr(E_INVALIDARG);
  record.m = 0;
  FillRecord(arena, value.otherCertHash, record.otherCertHash);
  FillIssuerSerial(arena, value.issuerSerial, record);
}

void ReadRecord(const ASN1T_OtherCertID& record, COtherCertID& value) {
  COtherCertID read;
  ReadRecord(record.otherCertHash, read.otherCertHash);
  read.issuerSerial = ReadIssuerSerial(record);
  value = read;
}

namespace {

// The certs and policies of the three signing-certificate records, which differ only in the
// identifier type.
template <typename IdRecord, typename Record, typename Value>
void FillSigningCertificate(ASN1RunContext* arena, const Value& value, Record& record) {
  record.m = 0;
  // IdRecord picks the FillRecord overload for the elements, which is the only thing that sets the
  // three kinds of certificate list apart.
  FillSeqOf<IdRecord>(arena, record.certs, value.certs,
                      [](ASN1RunContext* a, const auto& id, IdRecord& elem) { FillRecord(a, id, elem); });
  // A missing list and an empty one are written alike, with no policies field, so an empty list
  // comes back from decoding as no list.
  if (value.policies && !value.policies->empty()) {
    FillSeqOf<ASN1T_PolicyInformation>(
        arena, record.policies, *value.policies,
        [](ASN1RunContext*, const std::string& text, ASN1T_PolicyInformation& elem) {
          // A policy is given as a dotted OID; text that is not one ends the whole encoding with
          // E_INVALIDARG.
          OidFromTextOrThrow(text.c_str(), &elem.policyIdentifier, E_INVALIDARG);
        });
    record.m |= Record::policiesPresent;
  }
}

template <typename IdRecord, typename Record, typename Value>
void ReadSigningCertificate(const Record& record, Value& value) {
  using Id = typename decltype(value.certs)::value_type;
  Value read;
  ReadSeqOf<IdRecord>(record.certs, read.certs, [](const IdRecord& elem) {
    Id id;
    ReadRecord(elem, id);
    return id;
  });
  if (record.m & Record::policiesPresent) {
    // The optional must hold a list before it can be filled. A field that is present but has no
    // elements thus reads as an empty list, distinct from an absent one.
    read.policies.emplace();
    ReadSeqOf<ASN1T_PolicyInformation>(record.policies, *read.policies, [](const ASN1T_PolicyInformation& elem) {
      // Only the policy's OID is taken over; anything else in the element is not carried into the
      // value.
      return OidToText(elem.policyIdentifier);
    });
  }
  value = std::move(read);
}

}  // namespace

void FillRecord(ASN1RunContext* arena, const CSigningCertificate& value, ASN1T_SigningCertificate& record) {
  FillSigningCertificate<ASN1T_ESSCertID>(arena, value, record);
}
void ReadRecord(const ASN1T_SigningCertificate& record, CSigningCertificate& value) {
  ReadSigningCertificate<ASN1T_ESSCertID>(record, value);
}
void FillRecord(ASN1RunContext* arena, const CSigningCertificateV2& value, ASN1T_SigningCertificateV2& record) {
  FillSigningCertificate<ASN1T_ESSCertIDv2>(arena, value, record);
}
void ReadRecord(const ASN1T_SigningCertificateV2& record, CSigningCertificateV2& value) {
  ReadSigningCertificate<ASN1T_ESSCertIDv2>(record, value);
}
void FillRecord(ASN1RunContext* arena, const COtherSigningCertificate& value,
                ASN1T_OtherSigningCertificate& record) {
  FillSigningCertificate<ASN1T_OtherCertID>(arena, value, record);
}
void ReadRecord(const ASN1T_OtherSigningCertificate& record, COtherSigningCertificate& value) {
  ReadSigningCertificate<ASN1T_OtherCertID>(record, value);
}

namespace {

// Joins the generic encoder to the FillRecord overload that fits Record and Value; whatever that
// overload throws for an unusable value comes from inside the callback.
template <typename Record, typename Control, typename Value>
CBlob Encode(const Value& value) {
  return EncodeRecord<Record, Control>([&](ASN1RunContext* arena, Record& record) { FillRecord(arena, value, record); });
}

template <typename Record, typename Control, typename Value>
void Decode(const CBlob& der, Value& value) {
  // The caller's value is replaced only after DecodeRecord has returned, so a failure after the
  // callback also leaves it unchanged.
  Value read;
  DecodeRecord<Record, Control>(der.pbData(), der.cbData(), [&](const Record& record) { ReadRecord(record, read); });
  value = std::move(read);
}

}  // namespace

// This and the five specialisations below tie each value type to its record and control class; the
// work is done in Encode and Decode.
template <>
CBlob EncodeValue<ASN1T_SigningCertificate, CSigningCertificate>(const CSigningCertificate& value) {
  return Encode<ASN1T_SigningCertificate, ASN1C_SigningCertificate>(value);
}
template <>
void DecodeValue<ASN1T_SigningCertificate, CSigningCertificate>(const CBlob& der, CSigningCertificate& value) {
  Decode<ASN1T_SigningCertificate, ASN1C_SigningCertificate>(der, value);
}
template <>
CBlob EncodeValue<ASN1T_SigningCertificateV2, CSigningCertificateV2>(const CSigningCertificateV2& value) {
  return Encode<ASN1T_SigningCertificateV2, ASN1C_SigningCertificateV2>(value);
}
template <>
void DecodeValue<ASN1T_SigningCertificateV2, CSigningCertificateV2>(const CBlob& der, CSigningCertificateV2& value) {
  Decode<ASN1T_SigningCertificateV2, ASN1C_SigningCertificateV2>(der, value);
}
template <>
CBlob EncodeValue<ASN1T_OtherSigningCertificate, COtherSigningCertificate>(const COtherSigningCertificate& value) {
  return Encode<ASN1T_OtherSigningCertificate, ASN1C_OtherSigningCertificate>(value);
}
template <>
void DecodeValue<ASN1T_OtherSigningCertificate, COtherSigningCertificate>(const CBlob& der,
                                                                          COtherSigningCertificate& value) {
  Decode<ASN1T_OtherSigningCertificate, ASN1C_OtherSigningCertificate>(der, value);
}

template <>
void DecodeValue<ASN1T_ContentType, std::string>(const CBlob& der, std::string& value) {
  std::unique_ptr<ASN1BERDecodeBuffer> buffer;
  try {
    // Any exception while the buffer is being set up is reported as a memory error. The pointer is
    // declared outside the try block because the buffer owns the context used further down.
    buffer = std::make_unique<ASN1BERDecodeBuffer>(der.pbData(), der.cbData());
  } catch (...) {
    ThrowHr(CRYPT_E_ASN1_MEMORY);
  }
  ASN1RunContext* ctxt = buffer->getContext();
  ASN1ObjIdValue oid{};
  if (buffer->init() < 0 || xd_objid(ctxt, &oid, ASN1EXPL, 0) < 0 || ctxt->byteIndex != der.cbData())
    ThrowHr(CRYPT_E_ASN1_INTERNAL);
  value = OidToText(oid);
}

// Splits a SEQUENCE into its elements and checks only that each one is itself a SEQUENCE, not that
// it is a certificate. The bytes 30 04 30 00 30 00 give two entries, and 30 00 gives an empty
// list.
void DecodeCertificateValues(const CBlob& value, std::vector<CBlob>& out) {
  namespace tag = platform::cert::tag;
  platform::cert::Der in(value.pbData(), value.cbData()), seq;
  // The outer SEQUENCE has to fill the input exactly; bytes after it are an error.
  if (!in.Read(tag::kSequence, &seq) || !in.empty()) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  std::vector<CBlob> certs;
  while (!seq.empty()) {
    platform::cert::Der whole;
    // Asks for the whole element instead of its contents, as each entry is to be an encoding that
    // can be decoded by itself.
    if (!seq.Read(tag::kSequence, nullptr, &whole)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
    certs.emplace_back(whole.data(), static_cast<DWORD>(whole.size()));
  }
  // Swapped in only after the last element was read, so a bad element leaves `out` with its former
  // entries.
  out.swap(certs);
}

}  // namespace Tessaviro::ASN1
