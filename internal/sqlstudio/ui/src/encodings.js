// The client encodings PostgreSQL's dump tool takes for --encoding (the server has no view
// that lists them).
export const pgEncodings = [
  'UTF8', 'SQL_ASCII', 'LATIN1', 'LATIN2', 'LATIN3', 'LATIN4', 'LATIN5', 'LATIN6', 'LATIN7',
  'LATIN8', 'LATIN9', 'LATIN10', 'ISO_8859_5', 'ISO_8859_6', 'ISO_8859_7', 'ISO_8859_8',
  'WIN866', 'WIN874', 'WIN1250', 'WIN1251', 'WIN1252', 'WIN1253', 'WIN1254', 'WIN1255',
  'WIN1256', 'WIN1257', 'WIN1258', 'KOI8R', 'KOI8U', 'EUC_CN', 'EUC_JP', 'EUC_JIS_2004',
  'EUC_KR', 'EUC_TW', 'BIG5', 'GBK', 'GB18030', 'JOHAB', 'SJIS', 'SHIFT_JIS_2004', 'UHC',
  'MULE_INTERNAL',
];
