// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace tessavo {

  namespace {

    // Builds standalone SVG documents by appending strings: one drawing shows a setpoint range in
    // the complex plane, the other stacks one chart per instance. Small helpers each return one
    // element, and a Frame converts values to pixels before they are printed. SVG paints later
    // elements over earlier ones, so the order of appending is the order of layers: the highlight
    // follows the line or circle it lies on, and the setpoints follow both. The finished text is
    // written to disk by a separate function.
    constexpr double pi = 3.141592653589793;
    constexpr const char* highlight = "#e67e22";
    constexpr const char* discColour = "#4a90d9";

    // Pixel coordinates: two decimals are far below what a screen resolves.
    std::string px(double value)
    {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.2f", value);
      return buffer;
    }

    // Tick labels, without the sign of a negative zero.
    std::string label(double value)
    {
      char buffer[32];
      // The comparison also holds for -0.0, which ticks() produces when std::ceil rounds a small
      // negative quotient up to zero.
      std::snprintf(buffer, sizeof buffer, "%g", value == 0.0 ? 0.0 : value);
      return buffer;
    }

    // Works in one pass over the input, so the '&' of an inserted entity is not escaped again.
    std::string escaped(std::string_view text)
    {
      std::string out;
      for(const char c : text) {
        switch(c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out += c;
        }
      }
      return out;
    }

    // The content is escaped here, but the attributes are inserted as written, so callers must
    // pass finished markup.
    std::string text(double x, double y, std::string_view content, std::string_view attributes = "")
    {
      return "<text x=\"" + px(x) + "\" y=\"" + px(y) + "\"" + (attributes.empty() ? "" : " ") +
             std::string(attributes) + ">" + escaped(content) + "</text>\n";
    }

    std::string line(double x1, double y1, double x2, double y2, std::string_view attributes)
    {
      return "<line x1=\"" + px(x1) + "\" y1=\"" + px(y1) + "\" x2=\"" + px(x2) + "\" y2=\"" + px(y2) + "\" " +
             std::string(attributes) + "/>\n";
    }

    std::string circle(double x, double y, double r, std::string_view attributes)
    {
      return "<circle cx=\"" + px(x) + "\" cy=\"" + px(y) + "\" r=\"" + px(r) + "\" " + std::string(attributes) +
             "/>\n";
    }

    std::string header(double width, double height)
    {
      return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
             px(width) + "\" height=\"" + px(height) + "\" viewBox=\"0 0 " + px(width) + " " + px(height) +
             "\" font-family=\"sans-serif\" font-size=\"13\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    }

    // A round step (1, 2 or 5 times a power of ten) near span / count.
    double niceStep(double span, double count)
    {
      // The span and the count must be positive for the logarithm. A span of 18 and a count of 6
      // give raw 3, magnitude 1 and fraction 3, hence a step of 2. A fraction from 7.5 up moves on
      // to the next power of ten.
      const double raw = span / count;
      const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
      const double fraction = raw / magnitude;
      return magnitude * (fraction < 1.5 ? 1.0 : fraction < 3.5 ? 2.0 : fraction < 7.5 ? 5.0 : 10.0);
    }

    std::vector<double> ticks(double low, double high, double count)
    {
      const double step = niceStep(high - low, count);
      std::vector<double> values;
      // Each tick is a fresh product of a whole number and the step, so rounding errors do not add
      // up. From -5 to 13 with step 2, k runs from ceil(-2.5) = -2 to 6 and gives -4 to 12.
      for(double k = std::ceil(low / step); k * step <= high; ++k) {
        values.push_back(k * step);
      }
      return values;
    }

    // Maps a rectangle of the value plane onto a rectangle of pixels, the y axis pointing up.
    struct Frame {
      double left, top, width, height; // pixels
      double xLow, xHigh, yLow, yHigh; // values

      [[nodiscard]] double x(double value) const { return left + (value - xLow) / (xHigh - xLow) * width; }
      // Pixel rows count downwards, so yHigh maps to the top edge and yLow to top + height.
      [[nodiscard]] double y(double value) const { return top + (yHigh - value) / (yHigh - yLow) * height; }
      // Scales by the x axis alone. A circle drawn with it fits both axes only if they have the
      // same pixels per value, as rangeSvg() arranges.
      [[nodiscard]] double length(double value) const { return value / (xHigh - xLow) * width; }
    };

    std::string frameRect(const Frame& f, std::string_view attributes)
    {
      return "<rect x=\"" + px(f.left) + "\" y=\"" + px(f.top) + "\" width=\"" + px(f.width) + "\" height=\"" +
             px(f.height) + "\" " + std::string(attributes) + "/>\n";
    }

    std::string caption(const RangeQuestion& q, const RangeAnswer& a)
    {
      if(q.quantity == Quantity::amplitude) {
        return a.admissible() ? "admissible amplitudes: " + textNumber(a.lower) + " to " + textNumber(a.upper)
                              : "no admissible amplitude";
      }
      if(!a.admissible()) {
        return "no admissible phase";
      }
      if(a.everyPhase()) {
        return "every phase is admissible";
      }
      // An arc with its lower end above its upper end crosses the jump from 180 to -180: 170 to
      // -170 is the 20 degrees around 180.
      return "admissible phases: " + textNumber(a.lower) + " to " + textNumber(a.upper) + " degrees" +
             (a.lower > a.upper ? " (through 180)" : "");
    }

    std::string setpointText(const llrf::Setpoint& s)
    {
      return textNumber(s.amplitude) + "@" + textNumber(s.phase);
    }

  } // namespace

  std::string rangeSvg(const RangeQuestion& q, const RangeAnswer& a)
  {
    const bool amplitude = q.quantity == Quantity::amplitude;
    const llrf::Setpoint& subject = q.subject();
    const llrf::Setpoint& other = q.other();
    // The absolute value keeps the disc radius from being negative, which SVG does not accept for
    // a circle.
    const double reach = std::abs(q.limits.radius * q.transitionTime);
    auto point = [](double magnitude, double degrees) {
      const double phi = degrees / 180.0 * pi;
      return std::pair{magnitude * std::cos(phi), magnitude * std::sin(phi)};
    };
    const auto [ox, oy] = point(other.amplitude, other.phase);
    const auto [sx, sy] = point(subject.amplitude, subject.phase);

    // The view holds the origin, both setpoints, the disc and the circle of a phase range.
    const double circleRadius = amplitude ? 0.0 : std::abs(subject.amplitude);
    // For an amplitude range circleRadius is 0, and that zero is what brings the origin into the
    // view.
    const double xLow = std::min({-circleRadius, ox - reach, sx}), xHigh = std::max({circleRadius, ox + reach, sx});
    const double yLow = std::min({-circleRadius, oy - reach, sy}), yHigh = std::max({circleRadius, oy + reach, sy});
    // One span serves both directions. The factor leaves a margin: an extent of 10 gives a span of
    // 12, thus 1 on each side.
    double span = 1.2 * std::max(xHigh - xLow, yHigh - yLow);
    // The sums are tested too, because two large limits of the same sign can have a finite
    // difference and still overflow in the midpoints below.
    if(!std::isfinite(span) || !std::isfinite(xLow + xHigh + yLow + yHigh)) {
      throw std::runtime_error("the values are too large to draw");
    }
    // The extent is zero when everything lies at the origin, for example with both amplitudes and
    // the reach at 0. The view then runs from -1 to 1, which spares Frame and niceStep() a zero
    // span.
    if(span == 0.0) {
      span = 2.0;
    }
    const double xMid = (xLow + xHigh) / 2, yMid = (yLow + yHigh) / 2;
    // Equal spans on 480 by 480 pixels keep circles round and angles true.
    const Frame f{60, 60, 480, 480, xMid - span / 2, xMid + span / 2, yMid - span / 2, yMid + span / 2};

    std::string svg = header(580, 660);
    svg += text(f.left, 26,
                std::string(amplitude ? "Amplitude" : "Phase") + " range of the " + q.subjectName() + " setpoint",
                "font-size=\"16\" font-weight=\"bold\"");
    svg += text(f.left, 46,
                "radius " + textNumber(q.limits.radius) + ", transition time " + textNumber(q.transitionTime) +
                    ": reachable distance " + textNumber(reach));
    // The group that follows is clipped to this rectangle, so its lines and circles may run past
    // the plot without covering the title or the legend.
    svg += "<clipPath id=\"plot\">" + frameRect(f, "") + "</clipPath>\n";
    svg += frameRect(f, "fill=\"none\" stroke=\"#999\"");

    // Axes through the origin, with ticks and labels.
    svg += "<g clip-path=\"url(#plot)\">\n";
    svg += line(f.left, f.y(0), f.left + f.width, f.y(0), "class=\"axis\" stroke=\"#444\"");
    svg += line(f.x(0), f.top, f.x(0), f.top + f.height, "class=\"axis\" stroke=\"#444\"");
    for(const double t : ticks(f.xLow, f.xHigh, 6)) {
      // The axes cross at zero, where a label would sit on top of them.
      if(t == 0.0) {
        continue;
      }
      svg += line(f.x(t), f.y(0) - 3, f.x(t), f.y(0) + 3, "stroke=\"#444\"");
      svg += text(f.x(t), f.y(0) + 16, label(t), "text-anchor=\"middle\" font-size=\"11\" fill=\"#444\"");
    }
    for(const double t : ticks(f.yLow, f.yHigh, 6)) {
      if(t == 0.0) {
        continue;
      }
      svg += line(f.x(0) - 3, f.y(t), f.x(0) + 3, f.y(t), "stroke=\"#444\"");
      svg += text(f.x(0) - 6, f.y(t) + 4, label(t), "text-anchor=\"end\" font-size=\"11\" fill=\"#444\"");
    }
    svg += text(f.left + f.width - 6, f.y(0) - 8, "Re", "text-anchor=\"end\" font-style=\"italic\"");
    svg += text(f.x(0) + 8, f.top + 16, "Im", "font-style=\"italic\"");

    // The disc reachable from the fixed setpoint, and where the asked setpoint may move.
    svg += circle(f.x(ox), f.y(oy), f.length(reach),
                  std::string("class=\"disc\" fill=\"") + discColour + "\" fill-opacity=\"0.15\" stroke=\"" +
                      discColour + "\" stroke-width=\"1.5\"");
    const std::string locus = "class=\"locus\" fill=\"none\" stroke=\"#666\" stroke-dasharray=\"6 4\"";
    // Sets no fill, because dots need the highlight colour and the open arc needs none. At most
    // one of the branches below draws with it, which keeps the id unique in the document.
    const std::string admissible =
        std::string("id=\"admissible\" class=\"admissible\" stroke=\"") + highlight + "\" stroke-width=\"4\"";
    if(amplitude) {
      const double c = std::cos(subject.phase / 180.0 * pi), s = std::sin(subject.phase / 180.0 * pi);
      // The view holds the origin, so none of its points is farther away than its diagonal, about
      // 1.42 spans. Two spans each way therefore cross the whole plot, and the clip path cuts off
      // the rest.
      svg += line(f.x(-2 * span * c), f.y(-2 * span * s), f.x(2 * span * c), f.y(2 * span * s), locus);
      if(a.admissible()) {
        // The chord of the line inside the disc; its ends are at the distances that the library reports.
        const double along = c * ox + s * oy;
        // The points at distance t along the line that lie on the disc's edge solve a quadratic
        // equation; along is its midpoint and half the root of its discriminant. With the disc at
        // (5, 0), reach 3 and phase 0, along is 5 and half is sqrt(25 - 25 + 9) = 3, so the chord
        // runs from 2 to 8. For a line that just touches the disc, rounding can make the
        // discriminant slightly negative; the maximum with 0 prevents a NaN.
        const double half = std::sqrt(std::max(0.0, along * along - (ox * ox + oy * oy) + reach * reach));
        const double near = along - half, far = along + half;
        // The line only touches the disc, or the reach is zero. A dot marks the single admissible
        // amplitude, where a segment would have no length.
        if(near == far) {
          svg += circle(f.x(near * c), f.y(near * s), 5, admissible + " fill=\"" + highlight + "\"");
        } else {
          svg +=
              line(f.x(near * c), f.y(near * s), f.x(far * c), f.y(far * s), admissible + " stroke-linecap=\"round\"");
        }
      }
    } else {
      svg += circle(f.x(0), f.y(0), f.length(circleRadius), locus);
      // The whole circle needs its own element: its two ends coincide, and SVG leaves out an arc
      // whose end points are equal.
      if(a.everyPhase()) {
        svg += circle(f.x(0), f.y(0), f.length(circleRadius), admissible + " fill=\"none\"");
      } else if(a.admissible()) {
        const auto [x0, y0] = point(circleRadius, a.lower);
        const auto [x1, y1] = point(circleRadius, a.upper);
        // Length of the arc in the direction of increasing phase. Adding 720 keeps the argument of
        // fmod positive for bounds within -180 to 180: from 170 to -170 it is -340 + 720 = 380,
        // which leaves 20.
        const double sweep = std::fmod(a.upper - a.lower + 720.0, 360.0);
        if(sweep == 0.0) {
          svg += circle(f.x(x0), f.y(y0), 5, admissible + " fill=\"" + highlight + "\"");
        } else {
          // Increasing phase turns counter-clockwise on the screen, which is SVG's negative sweep.
          const std::string r = px(f.length(circleRadius));
          // Two arcs of this radius and direction join the same end points, and the first flag
          // picks the one longer than 180 degrees. From -100 to 120 the sweep is 220, so the flag
          // is 1.
          svg += "<path d=\"M " + px(f.x(x0)) + " " + px(f.y(y0)) + " A " + r + " " + r + " 0 " +
                 (sweep > 180.0 ? "1" : "0") + " 0 " + px(f.x(x1)) + " " + px(f.y(y1)) + "\" fill=\"none\" " +
                 admissible + " stroke-linecap=\"round\"/>\n";
        }
      }
    }
    svg += "</g>\n";
    // The setpoints are always inside the view, and their labels may reach beyond the plot.
    svg += circle(f.x(ox), f.y(oy), 5, "class=\"other\" fill=\"black\"");
    svg += text(f.x(ox) + 8, f.y(oy) - 8, std::string(q.otherName()) + " " + setpointText(other));
    svg += circle(f.x(sx), f.y(sy), 5,
                  std::string("class=\"subject\" fill=\"white\" stroke=\"") + highlight + "\" stroke-width=\"2\"");
    svg += text(f.x(sx) + 8, f.y(sy) + 20, std::string(q.subjectName()) + " " + setpointText(subject),
                std::string("fill=\"") + highlight + "\"");

    // Legend and the answer.
    const double legend = f.top + f.height + 24;
    svg += circle(f.left + 8, legend - 4, 7,
                  std::string("fill=\"") + discColour + "\" fill-opacity=\"0.15\" stroke=\"" + discColour + "\"");
    svg += text(f.left + 22, legend, std::string("reachable from the ") + q.otherName() + " setpoint");
    svg += line(f.left + 260, legend - 4, f.left + 290, legend - 4, "stroke=\"#666\" stroke-dasharray=\"6 4\"");
    svg += text(f.left + 298, legend,
                std::string(amplitude ? "its phase line" : "its amplitude circle") + " (" + q.subjectName() + ")");
    svg += line(f.left, legend + 20, f.left + 16, legend + 20,
                std::string("stroke=\"") + highlight + "\" stroke-width=\"4\"");
    svg += text(f.left + 22, legend + 24, "admissible");
    svg += text(f.left, legend + 50, caption(q, a), "font-weight=\"bold\"");
    return svg + "</svg>\n";
  }

  // Stacks one panel of fixed height per instance, moving top down after each. Each panel has its
  // own Frame and value range, so curve heights in different panels cannot be compared by eye.
  std::string tablesSvg(const std::vector<InstanceTables>& tables)
  {
    constexpr double panelHeight = 300, width = 680;
    std::string svg = header(width, panelHeight * static_cast<double>(tables.size()) + 10);
    double top = 0;
    for(const auto& t : tables) {
      const size_t n = t.cosineTable.size();
      // Starting both limits at 0 keeps the zero line inside the panel. Values that are not finite
      // are left out, since they would spoil the scale.
      double low = 0, high = 0;
      for(const auto* table : {&t.cosineTable, &t.sineTable}) {
        for(const float v : *table) {
          if(std::isfinite(v)) {
            low = std::min(low, double(v));
            high = std::max(high, double(v));
          }
        }
      }
      // Equal limits mean that both are still 0: the tables hold only zeros or no finite value.
      // Widening to -1 and 1 avoids a division by zero in the Frame.
      if(low == high) {
        low -= 1;
        high += 1;
      }
      const double pad = 0.08 * (high - low);
      // The half element added at either end keeps the first and last points off the border.
      const Frame f{80, top + 60, width - 110, panelHeight - 110, -0.5, double(n) - 0.5, low - pad, high + pad};

      svg += text(f.left, top + 24,
                  t.name + ": scale/total " + textNumber(t.scaleTotal) + ", angle/total " + textNumber(t.angleTotal) +
                      " deg",
                  "font-size=\"15\" font-weight=\"bold\"");
      if(!t.errorMessage.empty()) {
        svg += text(f.left, top + 44, "errorMessage: " + t.errorMessage, "fill=\"#c0392b\"");
      }
      svg += frameRect(f, "fill=\"none\" stroke=\"#999\"");
      for(const double v : ticks(f.yLow, f.yHigh, 5)) {
        svg += line(f.left, f.y(v), f.left + f.width, f.y(v), "stroke=\"#eee\"");
        svg += text(f.left - 6, f.y(v) + 4, label(v), "text-anchor=\"end\" font-size=\"11\" fill=\"#444\"");
      }
      // The lower limit of 1 keeps the span positive for tables with no element or just one.
      for(const double i : ticks(0, std::max(1.0, double(n) - 1), 10)) {
        // Small tables get fractional steps, which are no indices: two elements give a step of
        // 0.1, and only 0 and 1 pass. The second condition drops the tick at 1 for a single
        // element and all ticks for an empty table.
        if(i == std::floor(i) && i < double(n)) {
          svg += text(f.x(i), f.top + f.height + 16, label(i), "text-anchor=\"middle\" font-size=\"11\" fill=\"#444\"");
        }
      }
      svg += line(f.left, f.y(0), f.left + f.width, f.y(0), "stroke=\"#444\"");
      svg += text(f.left + f.width / 2, f.top + f.height + 36, "element index", "text-anchor=\"middle\"");
      svg += text(f.left - 50, f.top + f.height / 2, "value",
                  "text-anchor=\"middle\" transform=\"rotate(-90 " + px(f.left - 50) + " " + px(f.top + f.height / 2) +
                      ")\"");

      // Holds references into the current instance, so the tables are not copied.
      const struct {
        const char* name;
        const std::vector<float>& values;
        const char* colour;
      } series[] = {{"cosineTable", t.cosineTable, "#1f77b4"}, {"sineTable", t.sineTable, "#d62728"}};
      double legendX = f.left + f.width - 220;
      for(const auto& s : series) {
        // A value that is not finite breaks the line; the next finite one starts it again.
        std::string d;
        bool drawing = false;
        for(size_t i = 0; i < s.values.size(); ++i) {
          if(!std::isfinite(s.values[i])) {
            drawing = false;
            continue;
          }
          // M starts a new stretch and L continues it: the values 1, 2, NaN, 3 give "M L M". A
          // stretch of one point draws no line and shows only through its marker below.
          d += (drawing ? " L " : (d.empty() ? "M " : " M ")) + px(f.x(double(i))) + " " + px(f.y(s.values[i]));
          drawing = true;
        }
        svg += "<g id=\"" + std::string(s.name) + "-" + escaped(t.name) + "\" stroke=\"" + s.colour + "\" fill=\"" +
               s.colour + "\">\n";
        if(!d.empty()) {
          svg += "<path d=\"" + d + "\" fill=\"none\" stroke-width=\"2\"/>\n";
        }
        // Longer tables get the line alone, as their markers would run together.
        if(n <= 64) {
          for(size_t i = 0; i < s.values.size(); ++i) {
            if(std::isfinite(s.values[i])) {
              svg += circle(f.x(double(i)), f.y(s.values[i]), 3, "stroke=\"none\"");
            }
          }
        }
        svg += "</g>\n";
        svg += line(legendX, top + 40, legendX + 24, top + 40,
                    "stroke=\"" + std::string(s.colour) + "\" stroke-width=\"2\"");
        svg += text(legendX + 30, top + 44, s.name);
        legendX += 110;
      }
      top += panelHeight;
    }
    return svg + "</svg>\n";
  }

  void writeFile(const std::string& path, const std::string& content)
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Closing flushes the buffer, so a full disk may show only here. A failed open or write also
    // leaves the stream in a failed state, and the single check below covers them all.
    file.close();
    if(!file) {
      throw std::runtime_error("cannot write '" + path + "'");
    }
  }

} // namespace tessavo
