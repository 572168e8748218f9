// Checks the report as the browser shows it, once it has loaded; the findings go as JSON
// into a pre element of id trk-check at the end of the body, which --dump-dom hands back.
//   violations: every fetch the page's Content-Security-Policy refused (none allowed but
//               data: images and the page's own style)
//   urls:       every src or href that is neither a data: URI nor a link within the page
//   images:     per icon its folder, natural and drawn size, and a hash of its pixels
//   links:      per folder link its target, whether it is a folder, that folder's file
//               and the path the item names
var trkViolations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  trkViolations.push(e.violatedDirective + ' ' + e.blockedURI);
});
window.addEventListener('load', function () {
  var out = {violations: trkViolations, urls: [], images: [], links: []};
  document.querySelectorAll('[src],[href]').forEach(function (e) {
    var url = e.getAttribute('src') || e.getAttribute('href') || '';
    if (url.indexOf('data:') !== 0 && url.charAt(0) !== '#') out.urls.push(url);
  });
  var canvas = document.createElement('canvas');
  var context = canvas.getContext('2d');
  document.querySelectorAll('img').forEach(function (img) {
    var folder = img.closest('.folder');
    var hash = 0x811c9dc5;
    var decoded = img.complete && img.naturalWidth > 0;
    if (decoded) {
      // The pixels as 0xAARRGGBB, a transparent one as 0, each hashed as four bytes
      // (FNV-1a, lowest byte first).
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      context.clearRect(0, 0, canvas.width, canvas.height);
      context.drawImage(img, 0, 0);
      var d = context.getImageData(0, 0, canvas.width, canvas.height).data;
      for (var i = 0; i < d.length; i += 4) {
        var p = d[i + 3] === 0 ? 0 : ((d[i + 3] << 24) | (d[i] << 16) | (d[i + 1] << 8) | d[i + 2]) >>> 0;
        for (var b = 0; b < 4; ++b) {
          hash = Math.imul(hash ^ ((p >>> (8 * b)) & 0xff), 0x01000193) >>> 0;
        }
      }
    }
    out.images.push({folder: folder ? folder.id : '', decoded: decoded,
                     width: img.naturalWidth, height: img.naturalHeight,
                     drawnWidth: img.clientWidth, drawnHeight: img.clientHeight, hash: hash});
  });
  document.querySelectorAll('a[href]').forEach(function (a) {
    var href = a.getAttribute('href');
    if (href.charAt(0) !== '#') return;
    var target = document.getElementById(href.substring(1));
    var file = target ? target.querySelector('.titlebar .file') : null;
    var path = a.querySelector('.path');
    out.links.push({href: href, found: !!target,
                    folder: !!target && target.classList.contains('folder'),
                    file: file ? file.textContent : '', path: path ? path.textContent : ''});
  });
  var pre = document.createElement('pre');
  pre.id = 'trk-check';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
});
