// Differential test: the C++ URL parser (through kivo_url_probe) against Node's built-in URL, over
// inputs chosen for the awkward corners of URL parsing. Inputs where Node itself is out of date, or
// where libidn2 cannot do what browsers do, are left out with a note at the end of this file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';

const absolute = [
  // schemes, slashes and backslashes
  'http://example.com', 'HTTP://EXAMPLE.COM/', 'HtTpS://Example.Com/Path', 'http:example.com',
  'http:/example.com', 'http:\\\\example.com\\a', 'http:\\/example.com', 'https:example.com/a',
  'ws:example.com', 'wss://example.com', 'ftp:example.com', 'http:///example.com', 'http:////example.com',
  'http://\\example.com', 'a:b', 'a1+-.:x', 'A1+-.:X', '1a:b', '+a:b', '-:x', 'a b:c', 'sc:', 'sc:/',
  'sc://', 'sc:///', 'sc:////', 'sc://@/', 'sc://:1/', 'sc://h/p?q#f', 'non-special://a\\b/c',
  'sc:\\\\x\\y', 'http:', 'https:', 'http:/', 'http://', 'http:///', 'file',
  'ht%74p://x/', 'h\ttp://x/', 'http\n://x/', 'http:/\n/x/',
  // leading and trailing controls and spaces, tabs and newlines anywhere
  '  http://x/  ', '\u0000http://x/\u001f', '\u001f \thttp://x/a \u0000', 'ht\ttp://x/', 'http://ex\nample.com/',
  'http://x/a\rb', 'http://x/a\r\nb', 'http:\t//x/', 'http://x\t:8\t0/', 'http://x/a b', 'http://x/ a?b c#d e',
  'http:// x/', 'http://x /', 'http://x/\u007f', 'http://x/\u0001\u0002', 'http://x/?\u0001#\u0001', '\u00a0http://x/',
  // ports
  'http://example.com:80', 'http://example.com:80/', 'https://example.com:443/', 'https://example.com:80/',
  'ws://x:80/', 'wss://x:443/', 'ftp://x:21/', 'ftp://x:22/', 'http://x:0/', 'http://x:65535/', 'http://x:65536/',
  'http://x:99999999999999999999/', 'http://x:00080/', 'http://x:0000000000000000000080/', 'http://x:8a/',
  'http://x: 80/', 'http://x:/', 'http://x::80/', 'http://x:80:80/', 'foo://x:80/', 'foo://x:/', 'foo://x:65536',
  'http://:80/', 'http://x:80?q', 'http://x:80#f', 'http://x:80\\p', 'sc://x:80\\p', 'http://x:-1/', 'http://x:+1/',
  'http://[::1]:80/', 'http://[::1]:/', 'http://[::1]:65536/', 'file://x:80/',
  // userinfo
  'http://@x/', 'http://a:b@x/', 'http://a@b@x/', 'http://a:b:c@x/', 'http://:@x/', 'http://:pw@x/', 'http://user:@x/',
  'http://us er:p w@x/', 'http://ü:ö@x/', 'http://a%40b@x/', 'http://a\\b@x/', 'foo://a\\b@x/', 'http://a;b=c@x/',
  'http://@/', 'http://a@/', 'https://@@x/', 'http://a:b@/', 'http://a@:80/', 'http://u:p@x:81/p',
  'http://a/b@c/', 'http://a?b@c/', 'http://a#b@c/', 'sc://a:b@c/', 'sc://@x', 'sc://u@', 'http://"<>`{}|^[]@x/',
  'http://%00:%ff@x/', 'http://\u0001:\u007f@x/', 'ftp://anonymous:pass@ftp.example.com/pub',
  // hosts: ASCII
  'http://example.com./', 'http://.example.com/', 'http://ex..ample/', 'http://./', 'http://../', 'http://EXAMPLE.com/',
  'http://ex%41mple.com/', 'http://ex%2Eample.com/', 'http://ex%2ample.com/', 'http://%zz/', 'http://%25/',
  'http://a%00b/', 'http://a b/', 'http://a<b/', 'http://a>b/', 'http://a^b/', 'http://a|b/', 'http://a%7Cb/',
  'http://a%20b/', 'http://a\u007fb/', 'http://a%7fb/', 'http://a%/', 'http://a%2/', 'http://_x.com/',
  'http://x_y.com/', 'http://a*b/', 'http://a$b/', 'http://a!b/', "http://a'b/", 'http://a(b)/', 'http://a,b/',
  'http://a;b/', 'http://a=b/', 'http://a+b/', 'http://a&b/', 'http://a~b/', 'http://a"b/', 'http://a`b/',
  'http://a{b}/', 'http://-x-.com/', 'http://x--y.com/', 'http://ab--cd.com/', 'http://a.b.c.d.e.f.g/',
  'http://' + 'a'.repeat(70) + '.com/', 'http://' + 'a.'.repeat(150) + 'com/', 'http://localhost/',
  'http://LOCALHOST/', 'http://%6c%6f%63%61%6c%68%6f%73%74/', 'http://%zz%66%a.com/', 'http://a%2Fb/',
  'http://a%3Ab/', 'http://a%40b/', 'http://a%3Fb/', 'http://a%23b/', 'http://a%5Bb/', 'http://a%5Cb/',
  // hosts: IDNA
  'http://xn--/', 'http://xn--a/', 'http://xn--bcher-kva.ch/', 'https://xn--bcher-kva.ch', 'http://XN--BCHER-KVA.CH/',
  'http://xn--Bcher-kva.ch/', 'http://bücher.ch/', 'http://BÜCHER.ch/', 'http://ÉXAMPLE.com', 'http://faß.de',
  'http://FASS.de', 'http://ß.de/', 'http://ς.gr/', 'http://Σ.gr/', 'http://ı.tr/', 'http://İ.tr/',
  'http://example.com\u3002jp/', 'http://example\uff0ecom/', 'http://example\uff61com/', 'http://ｅｘａｍｐｌｅ.com/',
  'http://ⅷ.com/', 'http://Ⅷ.com/', 'http://\uff05\uff14\uff11.com/', 'http://%ef%bc%85%34%31.com/',
  'http://%C3%A9.com/', 'http://%c3%a9.com/', 'http://%C3.com/', 'http://%ff/', 'http://%c0%ae/',
  'http://\ufffd/', 'http://日本語.jp/', 'http://例え.テスト/', 'http://مثال.إختبار/', 'http://пример.рф/',
  'http://xn--e1afmkfd.xn--p1ai/', 'http://Ⓐ.com/', 'http://\u00ad/', 'http://a\u00adb/', 'http://\u00ad.com/',
  'http://a\u200bb/', 'http://a\u200cb/', 'http://a\u200db/', 'http://é-.com/', 'http://-é.com/', 'http://ab--é.com/',
  'http://é--x.com/', 'http://é_b.com/', 'http://é*b.com/', 'http://é$.com/', 'http://é~.com/',
  "http://é'.com/", 'http://-.é/', 'http://é.-/', 'http://ﬀ.com/', 'http://ǅ.com/', 'http://xn--zca.com/',
  'http://xn--ZCA.com/', 'http://xn--ss-ja.com/', 'http://xn--abc.com/', 'http://xn--mgbh0fb.com/',
  'http://a.xn--bcher-kva.ch/', 'http://xn----9fa.com/', 'http://xn----bga.com/', 'http://xn--ab---epa.com/',
  'http://xn--*b-9ia.com/', 'http://XN--_-9FA.com/', 'http://xn--1ug.com/', 'http://xn--9ca.xn--9ca/', 'http://xn--xn--9ca/', 'http://é\u0301.com/', 'http://e\u0301.com/', 'http://\u0301.com/',
  'http://é\uff1c.com/', 'http://é%.com/', 'http://é%25.com/', 'http://é\u00a0.com/', 'http://\u2488com/',
  'http://\u2474.com/', 'http://a\u2024b/', 'http://é..com/', 'http://é.com./', 'http://%ef%bb%bfexample.com/',
  'http://\ufeffexample.com/', 'http://é\u0000.com/', 'http://é%00.com/', 'http://é%2F.com/', 'http://xn--9ca.com/',
  'http://%78n--bcher-kva.ch/', 'https://www.google.com/', 'http://www.εχαμπλε.com/', 'http://中国.cn:8080/',
  'http://' + 'é'.repeat(30) + '.com/', 'http://é.' + 'a'.repeat(300) + '/',
  // IPv4
  'http://0x7f.1/', 'http://1.2.3.4.5/', 'http://1.2.3.4/', 'http://1.2.3.4./', 'http://1.2.3.4../',
  'http://127.1/', 'http://127.0.1/', 'http://0x7f000001/', 'http://2130706433/', 'http://017700000001/',
  'http://0/', 'http://0x/', 'http://0X/', 'http://0x.0x.0/', 'http://00/', 'http://08/', 'http://0x1g/',
  'http://1.2.3.08/', 'http://1.2.3.09.example/', 'http://256.0.0.1/', 'http://1.256/', 'http://1.2.65536/',
  'http://1.2.65535/', 'http://4294967295/', 'http://4294967296/', 'http://0xffffffff/', 'http://0x100000000/',
  'http://1.2.3.4.5.6/', 'http://example.1/', 'http://example.0x1/', 'http://1.example/', 'http://foo.09/',
  'http://foo.0x/', 'http://foo.0xg/', 'http://%30x7f.1/', 'http://0x7f%2e1/', 'http://999999999999999999999/',
  'http://1..2/', 'http://.1.2/', 'http://1.2.3.4.5./', 'http://０x７f.1/', 'http://１２７.0.0.1/', 'http://1.2.3/',
  'sc://1.2.3.4.5/', 'sc://0x7f.1/', 'http://[1.2.3.4]/', 'file://1.2.3.4.5/', 'file://0x7f.1/',
  'http://%31%32%37.0.0.1/', 'http://0xFF.0xff.0XfF.0xFf/', 'http://0377.0377.0377.0377/', 'http://00000000000000000001/',
  'http://0x00000000000000000001/', 'http://0.0.0.0/', 'http://1.2.3.4:80/', 'http://1.2.3.4.example.com/',
  'http://1.2.3.4.0x/', 'http://09.1.1.1/', 'http://0x.1.1.1/', 'http://1.1.1.0x/', 'http://1.1.1.1.1.1.1.1.1/',
  'http://192.168.0.257/', 'http://192.168.257/', 'http://192.11010305/', 'http://3232235777/', 'http://1e1/',
  // IPv6
  'http://[::1]/', 'http://[::]/', 'http://[0:0:0:0:0:0:0:0]/', 'http://[1:0:0:0:0:0:0:0]/', 'http://[0:0:0:0:0:0:0:1]/',
  'http://[1:0:0:2:0:0:0:3]/', 'http://[1:0:0:2:0:0:3:4]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/',
  'http://[1::2::3]/', 'http://[::ffff:1.2.3.4]/', 'http://[::1.2.3.4]/', 'http://[::1.2.3]/', 'http://[::1.2.3.4.5]/',
  'http://[::01.2.3.4]/', 'http://[::1.2.3.256]/', 'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  'http://[ABCD::EF]/', 'http://[0abcd::]/', 'http://[12345::]/', 'http://[::1/', 'http://::1]/', 'http://[::1]x/',
  'http://[:1]/', 'http://[1:]/', 'http://[1::]/', 'http://[::1%25eth0]/', 'http://[1:0::]/', 'http://[0:1:0:1:0:1:0:1]/',
  'http://[1:0:1:0:0:1:0:0]/', 'sc://[::1]/', 'sc://[::1/', 'sc://[x]/', 'http://[::127.0.0.1]/', 'http://[fe80::1]:8080/x',
  'http://[::%31]/', 'http://[]/', 'http://[/', 'http://]/', 'http://[::1]]/', 'http://[[::1]]/', 'http://[::1]:8080',
  'http://[0000:0000::0000:0001]/', 'http://[1:2::7:8]/', 'http://[::2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7::]/',
  'http://[1:2:3:4:5:6::8]/', 'http://[::ffff:0.0.0.0]/', 'http://[::1:]/', 'http://[:::1]/', 'http://[1:2:3:4:5:6:7:8::]/',
  'http://[1.2.3.4::]/', 'http://[::1.2.3.4x]/', 'http://[::1.2..4]/', 'http://[\u0031::]/', 'http://[::1] /',
  'http://user@[::1]:99/p', 'http://[::a:b:c:d:e:f]/', 'http://[a::b:0:0:c]/',
  // paths and dot segments
  'http://x/a/./b/../c', 'http://x/a/%2e/b/%2E%2E/c', 'http://x/a/.%2e/b', 'http://x/a/%2e./b', 'http://x/..',
  'http://x/../../a', 'http://x/a/..', 'http://x/a/.', 'http://x/a/..?q', 'http://x/a/.#f', 'http://x/.../a',
  'http://x/a/%2e%2E', 'http://x\\a\\..\\b', 'http://x/a\\b', 'sc://x/a\\b/../c', 'sc://x/a/../b', 'sc:/a/../b',
  'sc:/.//p', 'sc:/..//p', 'web+demo:/.//not-a-host/', 'sc:/a/b/../..//c', 'sc:/a/..//b', 'sc://x/..//y', 'sc:/.',
  'http://x/a"b<c>d`e{f}g|i', 'http://x/%zz', 'http://x/%', 'http://x/é', 'http://x/%C3%A9', 'http://x/a?b?c',
  'http://x/;a=b', 'http://x//a//b', 'http://x/a/b/', 'http://x', 'http://x?q', 'http://x#f', 'http://x/?', 'http://x/#',
  'http://x/?#', 'http://x/./', 'http://x/.//a', 'http://x/a/./../b/.', 'http://x/%2e', 'http://x/%2e%2e%2f',
  'http://x/.%2E/', 'http://x/a/b/c/../../../../d', 'http://x/a%2Fb', 'http://x/a%5Cb', 'http://x/\u00e9\u0301',
  'http://x/\ud83d\ude00', 'http://x/a..b', 'http://x/..a', 'http://x/a.', 'http://x/ ', 'http://x/a/ ./b',
  'sc://x', 'sc://x/', 'sc://x?q', 'sc://x#f', 'sc://x/a b', 'sc:/a b', 'sc://x/é', 'sc://x/a\\..\\b',
  // queries and fragments
  "http://x/?a='b'", "sc://x/?a='b'", 'http://x/?a b"c<d>e`f{g}#h i"j<k>l`m{n}', 'http://x/?é#é', 'http://x/?#?#',
  'http://x/?a#b#c', 'http://x/#\u0000\u001f', 'http://x/?\u0000', 'http://x/?%zz', 'http://x/?q=1&r=2',
  "sc:x?a'b", 'sc:x#a b', 'http://x/#a|b', 'http://x/?a\\b#c\\d', 'http://x/?a%20b+c', 'http://x/#%', 'http://x/#%zz',
  'http://x/#\u007f', 'http://x/?\u007f', 'http://x/??', 'http://x/##', 'http://x/#?', 'http://x/?%23',
  'http://x/?a`b', 'http://x/#a`b', 'http://x/?{}', 'http://x/#{}', 'http://x/?^', 'http://x/#^', 'http://x/?\ud83d\ude00',
  // opaque paths
  'mailto:x@y.com', 'mailto:x@y.com?subject=hi there', 'javascript:alert(1)', "javascript:alert('a b')",
  'data:text/plain,a b', 'data:,a%20b', 'about:blank', 'urn:isbn:123', 'sc:a b', 'sc:a  b', 'sc: a', 'sc:\u0001',
  'sc:é', 'sc:a\\b', 'tel:+1-555', 'sc:?x', 'sc:#x', 'news:comp.lang', 'MAILTO:X', 'sc:a/../b', 'sc:a"b<c>d`e{f}',
  'sc:%zz', 'sc:a\u007fb', 'sc:a\tb', 'sc:a\nb', 'javascript:/*x*/', 'blob:https://example.com/uuid',
  'sc:\ud83d\ude00', 'sc:a^b', 'sc:a|b',
  // file URLs
  'file:///C:/a', 'file:///C|/a', 'file://C:/a', 'file://C|/a', 'file:C:/a', 'file:/C:/a', 'file:c:\\a\\b',
  'file:///c:/../..', 'file:///C:/a/../../..', 'file://localhost/x', 'file://LOCALHOST/x', 'file://localhost',
  'file://localhost/', 'file://host/x', 'file://host', 'file:', 'file:/', 'file://', 'file:///', 'file:////x',
  'file:x', 'file:..', 'file:/a/../..', 'file:///a?q#f', 'file://ü/', 'file://h\\x', 'file:\\\\h\\x', 'file://[::1]/',
  'file://user@host/', 'file://%41/', 'file:///C:', 'file:///C:/', 'file://C:', 'file:///c|', 'file:///d:/a/..',
  'file://x/C:/y', 'FILE:///X', 'file://loc%61lhost/', 'file:///C:/../d:/', 'file:C|', 'file:C|/', 'file:/C|',
  'file://C|', 'file:///C|\\x', 'file:///CC:/', 'file:///C:x', 'file:///1:/', 'file://xn--bcher-kva.ch/',
  'file://bücher.ch/', 'file://1.2.3.4/', 'file://a b/', 'file:///a b', 'file:///é', 'file:///a/%2e%2e/b',
  'file:///C:/a/%2e%2e/%2e%2e/b', 'file:..\\..\\x', 'file:///?', 'file:///#', 'file:?q', 'file:#f',
  'file:///localhost', 'file://localhost:80/', 'file:/\\x', 'file:\\/x',
];

const relative = [
  ['../x', 'http://a/b/c'], ['/x', 'http://a/b/c'], ['//h/x', 'http://a/b/c'], ['?q', 'http://a/b/c?d#e'],
  ['#f', 'http://a/b/c?d#e'], ['', 'http://a/b/c?d#e'], ['x', 'http://a/b/c'], ['.', 'http://a/b/c'],
  ['..', 'http://a/b/c'], ['../../../..', 'http://a/b/c'], ['\\x', 'http://a/b/c'], ['\\\\h\\x', 'http://a/b/c'],
  ['http:x', 'http://a/b/c'], ['http:/x', 'http://a/b/c'], ['http:', 'http://a/b/c'], ['https:x', 'http://a/b/c'],
  ['sc:x', 'http://a/b/c'], ['x', 'sc://a/b/c'], ['../x', 'sc://a/b/c'], ['\\x', 'sc://a/b/c'], ['x', 'sc:opaque'],
  ['#f', 'sc:opaque'], ['?q', 'sc:opaque'], ['x', 'mailto:a@b'], ['#f', 'mailto:a@b?q'], ['', 'mailto:a@b?q#z'],
  ['x', 'file:///C:/a/b'], ['/x', 'file:///C:/a/b'], ['//h/x', 'file:///C:/a/b'], ['C|/x', 'file:///a/b'],
  ['/C|/x', 'file://h/a/b'], ['?q', 'file:///a'], ['#f', 'file:///a'], ['..', 'file:///C:/'], ['../..', 'file:///C:/a/'],
  ['file:x', 'file:///a/b'], ['file:?q', 'file:///a/b'], ['file:', 'file:///a/b?q#f'], ['x', 'http://a'],
  ['x', 'http://a?q'], ['//', 'http://a/b'], ['///x', 'http://a/b'], ['/.//x', 'sc:/a'], ['a:b', 'http://x/'],
  ['  x  ', 'http://a/b/'], ['\tx\n', 'http://a/b/'], ['x', 'http://u:p@a:99/b/c'], ['/x', 'http://u:p@a:99/b/c'],
  ['//x', 'http://u:p@a:99/b/c'], ['%2e%2e/x', 'http://a/b/c/'], ['./x?y#z', 'http://a/b/c'], ['x', 'not a url'],
  ['x', 'sc:/a/b'], ['//x', 'sc:/a'], ['d:/x', 'file:///C:/a'], ['/d:/x', 'file://h/C:/a'], ['C:', 'file:///a/b'],
  ['//C:/x', 'file://h/a'], ['\\\\server\\share', 'file:///C:/'], ['/', 'file://h/C:/a'], ['x', 'file://h/C:'],
  ['..', 'file:///C:'], ['C|', 'file://h/a'], ['C|#f', 'file://h/a'], ['C|?q', 'file://h/a'], ['/C|', 'file://h/a'],
  ['\\x', 'file:///C:/a'], ['//', 'file:///a'], ['x', 'sc://h'], ['x', 'sc:'], ['?', 'http://a/b?c'], ['#', 'http://a/b#c'],
  ['HTTP://X', 'http://a/'], ['http://é.com', 'http://a/'], ['//é.com/', 'http://a/'], ['//[::1]:80/', 'http://a/'],
  ['//0x7f.1/', 'http://a/'], ['//x:80/', 'https://a/'], ['x', 'http://[::1]:81/a'], ['ws:x', 'http://a/'],
  ['ftp:/x', 'ftp://a/b'], ['..\\..\\x', 'http://a/b/c/d'], ['.\\x', 'sc://a/b'], ['#x', 'javascript:alert(1)'],
  ['x', 'http://a/b/c'], ['a/b/../../c', 'http://h/p/q'], ['%2E', 'http://h/p/q'], ['%2e%2E', 'http://h/p/q/'],
  ['http://x', 'file:///a'], ['file://h/x', 'http://a/'], ['//h', 'file:///a'], ['///', 'file://h/a'],
];

// Left out of the comparison (the unit tests cover the first two):
// - Node 20 leaves "^" unescaped in paths ("http://x/a^b"), which browsers now escape.
// - Node 20 keeps a space that ends an opaque path before "?" or "#" ("sc:a ?q"); it is now "%20".
// - Node 20 keeps A-labels that decode to nothing or to ASCII only ("xn--ab-"), which IDNA now refuses.
// - Node 20 skips the Bidi rule for labels such as "1ا" and "٠١" that start with a digit.
// - libidn2 refuses symbols that browsers accept ("☃", "❤", "°", "¡").
// - Node 20 accepts A-labels that are not valid Punycode ("xn---abc", a delimiter with nothing before it).
// - Node 20 drops the empty segment that ".." leaves at the end of a non-special path ("sc://h/..").
// - libidn2 refuses labels longer than 63 bytes once encoded, where browsers set no length limit.

function probe() {
  const dir = process.env.KIVO_BUILD_DIR;
  assert.ok(dir, 'KIVO_BUILD_DIR is not set');
  const exe = path.join(dir, 'kivo_url_probe');
  assert.ok(existsSync(exe), `${exe} is not built`);
  return exe;
}

function viaNode(input, base) {
  let u;
  try {
    u = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { ok: false };
  }
  return { ok: true, href: u.href, host: u.host, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash };
}

function viaProbe(cases) {
  const lines = cases.map(([input, base]) => JSON.stringify(base === undefined ? input : [input, base]));
  const run = spawnSync(probe(), { input: lines.join('\n') + '\n', encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.equal(run.status, 0, `kivo_url_probe failed: ${run.stderr}`);
  const out = run.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
  assert.equal(out.length, cases.length);
  return out;
}

function compare(cases) {
  const got = viaProbe(cases);
  const diffs = [];
  cases.forEach(([input, base], i) => {
    const want = viaNode(input, base);
    const mine = got[i];
    const same = want.ok === mine.ok &&
      (!want.ok || ['href', 'host', 'port', 'pathname', 'search', 'hash'].every((k) => want[k] === mine[k]));
    if (!same) diffs.push({ input, base, node: want, probe: mine });
  });
  assert.deepEqual(diffs, [], `${diffs.length} of ${cases.length} inputs differ`);
}

test('absolute URLs parse as Node parses them', () => {
  compare(absolute.map((input) => [input]));
});

test('relative URLs resolve as Node resolves them', () => {
  compare(relative);
});
